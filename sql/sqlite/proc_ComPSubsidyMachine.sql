-- ComPSubsidyMachine: subsidy lookup (@Ifsearch 0) and saving of a terminal's subsidy
-- record (@Ifsearch 1).
--
-- The month due: the cardholder's earliest plan that is not paid, belongs to the
-- current month or an earlier one and has not passed its deadline; its amount is due.
-- Without such a plan the current month is reported with nothing due, as "already
-- paid" (0x33) when the current month's plan has been paid. @CardMonth does not decide:
-- the card holds only a month number, and the year in front of it is the caller's guess.
--
-- Card status: 0x55 (85) lost card, nothing due; 0x33 (51) paid; 0xEE (238) otherwise.
-- A card number that is not in use or reported lost (scStatus < 2) is an error.
--
-- Saving: the record is stored once. The same record address, card number and card
-- transaction count is the same payment sent again by a terminal that did not get its
-- acknowledgement: it succeeds without a second payment. The station is stored but is
-- no part of that identity: the card's transaction count already tells its payments
-- apart, and a reply that reached the service late on a shared line can be taken for
-- another terminal's, whose own resend must then not pay a second time. A paid amount marks
-- the month due as paid by this record.

SELECT raise_error('未知的调用方式 @Ifsearch = ' || ifnull(@Ifsearch, 'null'))
WHERE @Ifsearch IS NULL OR @Ifsearch NOT IN (0, 1);

SELECT raise_error('卡号 ' || ifnull(@CardID, 'null') || ' 不存在或已经注销')
WHERE NOT EXISTS (SELECT 1 FROM ComSmartCard WHERE scCardID = @CardID AND scStatus < 2)
  AND (@Ifsearch = 0
       OR NOT EXISTS (SELECT 1 FROM spSubsidyRecord
                      WHERE srAddress = @Address
                        AND scCardID = @CardID AND srCardCount = @CardCount));

INSERT INTO spSubsidyRecord (srStationNo, srAddress, scCardID, srCardCount, piID, spID,
                             srCardMoney, srCost, srCostDT, srSaveDT, ClientNo, SystemNo)
SELECT @StationNo, @Address, @CardID, @CardCount, card.piID,
       CASE WHEN @Cost > 0 THEN
           (SELECT p.spID FROM spSubsidyPlan p
            WHERE p.piID = card.piID AND p.spDT IS NULL
              AND p.spDate <= strftime('%Y-%m', 'now', 'localtime')
              AND (p.spDeadLine IS NULL OR p.spDeadLine >= date('now', 'localtime'))
            ORDER BY p.spDate LIMIT 1)
       END,
       @CardMoney, ifnull(@Cost, 0),
       ifnull(@CostDT, strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')),
       strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'), @ClientNo, @SystemID
FROM (SELECT piID FROM ComSmartCard
      WHERE scCardID = @CardID AND scStatus < 2 ORDER BY scStatus LIMIT 1) AS card
WHERE @Ifsearch = 1
ON CONFLICT (scCardID, srCardCount, srAddress) DO NOTHING;

-- Only the record's own plan, and only while it is unpaid: a record sent again finds
-- its plan paid already.
UPDATE spSubsidyPlan
SET spDT = (SELECT substr(r.srCostDT, 1, 19) FROM spSubsidyRecord r
            WHERE r.srAddress = @Address
              AND r.scCardID = @CardID AND r.srCardCount = @CardCount),
    spActMoney = @Cost,
    scCardNo = (SELECT scCardNo FROM ComSmartCard
                WHERE scCardID = @CardID AND scStatus < 2 ORDER BY scStatus LIMIT 1),
    ClientNo = @ClientNo
WHERE @Ifsearch = 1 AND spDT IS NULL
  AND spID = (SELECT r.spID FROM spSubsidyRecord r
              WHERE r.srAddress = @Address
                AND r.scCardID = @CardID AND r.srCardCount = @CardCount);

-- The outputs. Scalar subqueries on the keys keep this free of temporary tables.
SELECT CASE
           WHEN c.scStatus = 1 THEN 85
           WHEN c.dueID IS NOT NULL THEN 238
           WHEN EXISTS (SELECT 1 FROM spSubsidyPlan p
                        WHERE p.piID = c.piID AND p.spDate = strftime('%Y-%m', 'now', 'localtime')
                          AND p.spDT IS NOT NULL) THEN 51
           ELSE 238
       END AS scCardStatus,
       ifnull((SELECT spDate FROM spSubsidyPlan WHERE spID = c.dueID),
              strftime('%Y-%m', 'now', 'localtime')) || '-01 00:00:00.000' AS Month,
       CASE WHEN c.scStatus = 1 THEN 0.0
            ELSE ifnull((SELECT ifnull(spActPlanMoney, spPlanMoney) FROM spSubsidyPlan
                         WHERE spID = c.dueID), 0.0)
       END AS Money
FROM (SELECT sc.piID, sc.scStatus,
             (SELECT p.spID FROM spSubsidyPlan p
              WHERE p.piID = sc.piID AND p.spDT IS NULL
                AND p.spDate <= strftime('%Y-%m', 'now', 'localtime')
                AND (p.spDeadLine IS NULL OR p.spDeadLine >= date('now', 'localtime'))
              ORDER BY p.spDate LIMIT 1) AS dueID
      FROM ComSmartCard sc
      WHERE sc.scCardID = @CardID AND sc.scStatus < 2 ORDER BY sc.scStatus LIMIT 1) AS c;
