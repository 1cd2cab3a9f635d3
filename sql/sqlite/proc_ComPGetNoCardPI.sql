-- ComPGetNoCardPI: cardholders without a card in use or reported lost, of department
-- @deptID (0: every department).
SELECT pi.piID, pi.piName, cn.cnName, pi.piCredNo, pi.piSex, du.DutyName AS dutyName,
       ty.TypeName AS typeName, de.deptName, pi.piBirthDay, pi.opName, pi.piDT,
       cl.ClientName, pi.piStamp, pi.piSpell, pi.TypeNo, pi.piPassword
FROM ComPersonInfo pi
LEFT JOIN ComCredName cn ON cn.cnNo = pi.cnNo
LEFT JOIN ComDuty du ON du.DutyNo = pi.DutyNo
LEFT JOIN ComType ty ON ty.TypeNo = pi.TypeNo
LEFT JOIN ComDept de ON de.deptID = pi.deptID
LEFT JOIN ComClient cl ON cl.ClientNo = pi.ClientNo
WHERE (ifnull(@deptID, 0) = 0 OR pi.deptID = @deptID)
  AND NOT EXISTS (SELECT 1 FROM ComSmartCard sc WHERE sc.piID = pi.piID AND sc.scStatus IN (0, 1))
ORDER BY pi.piID;
