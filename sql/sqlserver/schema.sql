-- The card system's tables and procedures that the subsidy communication service relies
-- on, for a new site on SQL Server. Run with sqlcmd (or any client that understands GO)
-- in the database named by the connection's Initial Catalog, for example:
--   sqlcmd -S host -d Corvane -f 65001 -i schema.sql
-- This file is UTF-8 (without a byte-order mark). "-f 65001" tells sqlcmd so: without it
-- sqlcmd reads the file in the Windows code page, and on a Chinese Windows the Chinese
-- texts below become other characters. Another client must be told UTF-8 as well.
-- Text columns are varchar in the database's collation (Chinese_PRC_CI_AS at the sites).

SET ANSI_NULLS ON;
SET QUOTED_IDENTIFIER ON;
GO

CREATE TABLE ComStationList (
    slID          int IDENTITY(1, 1) NOT NULL PRIMARY KEY,
    slStationNo   int NOT NULL,
    slStationName varchar(40) NULL,
    slDescription varchar(40) NULL,   -- subsidy terminals: the bus address on the line
    slCom485      int NULL,           -- serial port index, 0 = COM1
    slBaudRate    int NULL,
    slSystemNo    int NOT NULL,
    slKind        int NOT NULL DEFAULT 0,
    slStatus      int NOT NULL DEFAULT 0,
    ClientNo      int NULL
);
CREATE INDEX ixComStationList_System ON ComStationList (slSystemNo, slKind, ClientNo);

CREATE TABLE sStationGroup (
    grpID      int NOT NULL PRIMARY KEY,
    grpName    varchar(40) NULL,
    grpLevelNo varchar(40) NULL,
    grpRemove  int NOT NULL DEFAULT 0
);
CREATE TABLE sStationList (
    slID  int NOT NULL PRIMARY KEY REFERENCES ComStationList (slID) ON DELETE CASCADE,
    grpID int NULL
);

CREATE TABLE jsStationGroup (
    grpID      int NOT NULL PRIMARY KEY,
    grpName    varchar(40) NULL,
    grpLevelNo varchar(40) NULL
);
CREATE TABLE jsStationList (
    slID  int NOT NULL PRIMARY KEY REFERENCES ComStationList (slID) ON DELETE CASCADE,
    grpID int NULL
);
CREATE INDEX ixjsStationList_Group ON jsStationList (grpID);

CREATE TABLE ComClient (
    ClientNo   int NOT NULL PRIMARY KEY,
    ClientName varchar(20) NOT NULL UNIQUE
);

CREATE TABLE ComCardType (
    crdVersion    int NULL,
    crdArithmetic int NULL
);

CREATE TABLE comconfig (
    cfgname  varchar(50) NOT NULL PRIMARY KEY,
    cfgvalue varchar(255) NULL
);

CREATE TABLE ComCredName (cnNo int NOT NULL PRIMARY KEY, cnName varchar(20) NULL);
CREATE TABLE ComType (TypeNo int NOT NULL PRIMARY KEY, TypeName varchar(20) NULL);
CREATE TABLE ComDuty (DutyNo int NOT NULL PRIMARY KEY, DutyName varchar(20) NULL);
CREATE TABLE ComDept (
    deptID      int NOT NULL PRIMARY KEY,
    deptNo      varchar(20) NULL,
    deptName    varchar(26) NULL,
    deptOwnerNo varchar(40) NULL
);
CREATE TABLE rjGroupList (grpNo int NULL, grpName varchar(40) NULL);
CREATE TABLE kClassGroupSetup (cgsNo int NOT NULL PRIMARY KEY, cgsName varchar(40) NULL);
CREATE TABLE ComOperator (opName varchar(16) NULL, opCardNo varchar(16) NULL);

CREATE TABLE ComPersonInfo (
    piID       int NOT NULL PRIMARY KEY,
    piName     varchar(16) NOT NULL,
    piSpell    varchar(16) NULL,
    piSex      varchar(2) NULL,
    cnNo       int NULL,
    piCredNo   varchar(18) NULL,
    DutyNo     int NULL,
    TypeNo     int NULL,
    deptID     int NULL,
    piBirthDay varchar(10) NULL,
    piPassword varchar(16) NULL,
    opName     varchar(16) NULL,
    piDT       varchar(19) NULL,
    ClientNo   int NULL,
    piStamp    int NULL
);

-- scCardID is the number the terminals report; scStatus 0 in use, 1 reported lost,
-- 2 returned (no longer valid).
CREATE TABLE ComSmartCard (
    scID     int IDENTITY(1, 1) NOT NULL PRIMARY KEY,
    scCardID int NOT NULL,
    scCardNo varchar(16) NULL,
    piID     int NOT NULL REFERENCES ComPersonInfo (piID),
    scStatus int NOT NULL DEFAULT 0 CHECK (scStatus IN (0, 1, 2)),
    scDT     varchar(19) NULL
);
CREATE INDEX ixComSmartCard_CardID ON ComSmartCard (scCardID, scStatus);

-- One plan per person and month (spDate "YYYY-MM"); paid when spDT is set.
CREATE TABLE spSubsidyPlan (
    spID           int IDENTITY(1, 1) NOT NULL PRIMARY KEY,
    piID           int NOT NULL REFERENCES ComPersonInfo (piID),
    spDate         varchar(7) NOT NULL,
    spDeadLine     varchar(10) NULL,
    spDT           varchar(19) NULL,
    spPlanMoney    money NOT NULL DEFAULT 0,
    spActPlanMoney money NULL,
    spActMoney     money NULL,
    scCardNo       varchar(16) NULL,
    DeptID         int NULL,
    opName         varchar(16) NULL,
    ClientNo       int NULL,
    CONSTRAINT uqSubsidyPlan UNIQUE (piID, spDate)
);

-- One terminal record is stored once: the same card, card transaction count and record
-- address is the same payment, whichever station it was saved under.
CREATE TABLE spSubsidyRecord (
    srID        int IDENTITY(1, 1) NOT NULL PRIMARY KEY,
    srStationNo int NOT NULL,
    srAddress   int NOT NULL,
    scCardID    int NOT NULL,
    srCardCount int NOT NULL,
    piID        int NULL,
    spID        int NULL REFERENCES spSubsidyPlan (spID),
    srCardMoney money NULL,
    srCost      money NOT NULL,
    srCostDT    datetime NOT NULL,
    srSaveDT    datetime NOT NULL,
    ClientNo    int NULL,
    SystemNo    int NULL,
    CONSTRAINT uqSubsidyRecord UNIQUE (scCardID, srCardCount, srAddress)
);

CREATE TABLE ComOperateLog (
    olID      int IDENTITY(1, 1) NOT NULL PRIMARY KEY,
    opName    varchar(16) NULL,
    ClientNo  int NULL,
    SystemNo  int NULL,
    olContent varchar(255) NULL,
    olDT      datetime NOT NULL DEFAULT GETDATE()
);
GO

-- Subsidy lookup (@Ifsearch 0) and saving of a terminal's subsidy record (@Ifsearch 1).
-- The month due: the cardholder's earliest unpaid plan of the current month or an earlier
-- one that has not passed its deadline; without one the current month with nothing due,
-- reported as paid (0x33) when the current month's plan has been paid. Card status 0x55
-- for a lost card (nothing due), else 0xEE. @CardMonth does not decide: the card holds
-- only a month number. A record sent again (same address, card and count, whatever the
-- station) is not stored twice.
CREATE PROCEDURE ComPSubsidyMachine
    @Ifsearch     int,
    @CardID       int,
    @CardMoney    money,
    @Cost         money,
    @CardCount    int,
    @CardMonth    datetime,
    @CostDT       datetime,
    @ClientNo     int,
    @SystemID     int,
    @StationNo    int,
    @Address      int,
    @scCardStatus int OUTPUT,
    @Month        datetime OUTPUT,
    @Money        money OUTPUT
AS
BEGIN
    SET NOCOUNT ON;
    SET XACT_ABORT ON;
    DECLARE @piID int, @scStatus int, @scCardNo varchar(16), @spID int, @spDate varchar(7),
            @amount money;
    DECLARE @thisMonth varchar(7), @today varchar(10);
    SET @thisMonth = CONVERT(varchar(7), GETDATE(), 120);
    SET @today = CONVERT(varchar(10), GETDATE(), 120);

    IF @Ifsearch IS NULL OR @Ifsearch NOT IN (0, 1)
    BEGIN
        RAISERROR(N'未知的调用方式 @Ifsearch', 16, 1);
        RETURN 1;
    END

    BEGIN TRANSACTION;

    IF @Ifsearch = 1 AND EXISTS (SELECT 1 FROM spSubsidyRecord WITH (UPDLOCK, HOLDLOCK)
                                 WHERE srAddress = @Address
                                   AND scCardID = @CardID AND srCardCount = @CardCount)
    BEGIN
        -- Sent again by a terminal that missed its acknowledgement: stored already.
        COMMIT TRANSACTION;
        RETURN 0;
    END

    SELECT TOP 1 @piID = piID, @scStatus = scStatus, @scCardNo = scCardNo
    FROM ComSmartCard WHERE scCardID = @CardID AND scStatus IN (0, 1) ORDER BY scStatus;
    IF @piID IS NULL
    BEGIN
        ROLLBACK TRANSACTION;
        RAISERROR(N'卡号 %d 不存在或已经注销', 16, 1, @CardID);
        RETURN 1;
    END

    IF @Ifsearch = 1
    BEGIN
        SET @spID = NULL;
        IF @Cost > 0
            SELECT TOP 1 @spID = spID FROM spSubsidyPlan WITH (UPDLOCK)
            WHERE piID = @piID AND spDT IS NULL AND spDate <= @thisMonth
              AND (spDeadLine IS NULL OR spDeadLine >= @today)
            ORDER BY spDate;
        INSERT INTO spSubsidyRecord (srStationNo, srAddress, scCardID, srCardCount, piID, spID,
                                     srCardMoney, srCost, srCostDT, srSaveDT, ClientNo, SystemNo)
        VALUES (@StationNo, @Address, @CardID, @CardCount, @piID, @spID, @CardMoney,
                ISNULL(@Cost, 0), ISNULL(@CostDT, GETDATE()), GETDATE(), @ClientNo, @SystemID);
        IF @spID IS NOT NULL
            UPDATE spSubsidyPlan
            SET spDT = CONVERT(varchar(19), ISNULL(@CostDT, GETDATE()), 120), spActMoney = @Cost,
                scCardNo = @scCardNo, ClientNo = @ClientNo
            WHERE spID = @spID AND spDT IS NULL;
    END

    SET @spID = NULL;
    SELECT TOP 1 @spID = spID, @spDate = spDate, @amount = ISNULL(spActPlanMoney, spPlanMoney)
    FROM spSubsidyPlan
    WHERE piID = @piID AND spDT IS NULL AND spDate <= @thisMonth
      AND (spDeadLine IS NULL OR spDeadLine >= @today)
    ORDER BY spDate;

    COMMIT TRANSACTION;

    SET @Month = CONVERT(datetime, ISNULL(@spDate, @thisMonth) + '-01', 120);
    IF @scStatus = 1
    BEGIN
        SET @scCardStatus = 85;
        SET @Money = 0;
    END
    ELSE IF @spID IS NOT NULL
    BEGIN
        SET @scCardStatus = 238;
        SET @Money = @amount;
    END
    ELSE
    BEGIN
        SET @scCardStatus = CASE WHEN EXISTS (SELECT 1 FROM spSubsidyPlan
                                              WHERE piID = @piID AND spDT IS NOT NULL
                                                AND spDate = @thisMonth) THEN 51 ELSE 238 END;
        SET @Money = 0;
    END
    RETURN 0;
END
GO

-- The value of configuration name @SetName, or the caller's default @SetValue.
CREATE PROCEDURE ComPGetConfigValue
    @SetName  varchar(50),
    @SetValue varchar(255) OUTPUT
AS
BEGIN
    SET NOCOUNT ON;
    DECLARE @v varchar(255);
    SELECT @v = cfgvalue FROM comconfig WHERE cfgname = @SetName;
    IF @v IS NOT NULL SET @SetValue = @v;
    RETURN 0;
END
GO

-- Cardholders without a card in use or reported lost, of department @deptID (0: all).
CREATE PROCEDURE ComPGetNoCardPI
    @deptID int
AS
BEGIN
    SET NOCOUNT ON;
    SELECT pi.piID, pi.piName, cn.cnName, pi.piCredNo, pi.piSex, du.DutyName AS dutyName,
           ty.TypeName AS typeName, de.deptName, pi.piBirthDay, pi.opName, pi.piDT,
           cl.ClientName, pi.piStamp, pi.piSpell, pi.TypeNo, pi.piPassword
    FROM ComPersonInfo pi
    LEFT JOIN ComCredName cn ON cn.cnNo = pi.cnNo
    LEFT JOIN ComDuty du ON du.DutyNo = pi.DutyNo
    LEFT JOIN ComType ty ON ty.TypeNo = pi.TypeNo
    LEFT JOIN ComDept de ON de.deptID = pi.deptID
    LEFT JOIN ComClient cl ON cl.ClientNo = pi.ClientNo
    WHERE (ISNULL(@deptID, 0) = 0 OR pi.deptID = @deptID)
      AND NOT EXISTS (SELECT 1 FROM ComSmartCard sc WHERE sc.piID = pi.piID AND sc.scStatus IN (0, 1))
    ORDER BY pi.piID;
    RETURN 0;
END
GO

-- One entry of the operators' log.
CREATE PROCEDURE ComPWriteOperateLog
    @opName    varchar(16),
    @ClientNo  int,
    @SystemID  int,
    @olContent varchar(255)
AS
BEGIN
    SET NOCOUNT ON;
    INSERT INTO ComOperateLog (opName, ClientNo, SystemNo, olContent, olDT)
    VALUES (@opName, @ClientNo, @SystemID, @olContent, GETDATE());
    RETURN 0;
END
GO
