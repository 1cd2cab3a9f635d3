-- The card system's tables that the subsidy communication service reads and writes,
-- for the embedded database. Text columns that the server compares without regard to
-- case carry COLLATE NOCASE here.

-- Stations of every system of the card system (slSystemNo 1 canteen, 64 water-saving).
CREATE TABLE ComStationList (
    slID          INTEGER PRIMARY KEY,
    slStationNo   INTEGER NOT NULL,
    slStationName TEXT,
    slDescription TEXT,              -- subsidy terminals: the bus address on the line
    slCom485      INTEGER,           -- serial port index, 0 = COM1
    slBaudRate    INTEGER,
    slSystemNo    INTEGER NOT NULL,
    slKind        INTEGER NOT NULL DEFAULT 0,  -- 3 = subsidy terminal
    slStatus      INTEGER NOT NULL DEFAULT 0,  -- water-saving stations: 0..3 not in use
    ClientNo      INTEGER
);
CREATE INDEX ixComStationList_System ON ComStationList (slSystemNo, slKind, ClientNo);

-- Canteen station groups and the stations in them.
CREATE TABLE sStationGroup (
    grpID      INTEGER PRIMARY KEY,
    grpName    TEXT,
    grpLevelNo TEXT,                 -- 4 characters per level: 1001, 1001001, ...
    grpRemove  INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sStationList (
    slID  INTEGER PRIMARY KEY REFERENCES ComStationList (slID) ON DELETE CASCADE,
    grpID INTEGER
);

-- Water-saving station groups and the stations in them.
CREATE TABLE jsStationGroup (
    grpID      INTEGER PRIMARY KEY,
    grpName    TEXT,
    grpLevelNo TEXT
);
CREATE TABLE jsStationList (
    slID  INTEGER PRIMARY KEY REFERENCES ComStationList (slID) ON DELETE CASCADE,
    grpID INTEGER
);
CREATE INDEX ixjsStationList_Group ON jsStationList (grpID);

-- Workstations.
CREATE TABLE ComClient (
    ClientNo   INTEGER PRIMARY KEY,
    ClientName TEXT NOT NULL COLLATE NOCASE UNIQUE
);

CREATE TABLE ComCardType (
    crdVersion    INTEGER,
    crdArithmetic INTEGER
);

-- Configuration values shared by the programs of the card system (ComPGetConfigValue).
CREATE TABLE comconfig (
    cfgname  TEXT NOT NULL COLLATE NOCASE PRIMARY KEY,
    cfgvalue TEXT
);

-- Lookup tables.
CREATE TABLE ComCredName (cnNo INTEGER PRIMARY KEY, cnName TEXT);
CREATE TABLE ComType (TypeNo INTEGER PRIMARY KEY, TypeName TEXT);
CREATE TABLE ComDuty (DutyNo INTEGER PRIMARY KEY, DutyName TEXT);
CREATE TABLE ComDept (
    deptID      INTEGER PRIMARY KEY,
    deptNo      TEXT,
    deptName    TEXT,
    deptOwnerNo TEXT                 -- level code, 3 characters per level after the first
);
CREATE TABLE rjGroupList (grpNo INTEGER, grpName TEXT);
CREATE TABLE kClassGroupSetup (cgsNo INTEGER PRIMARY KEY, cgsName TEXT);
CREATE TABLE ComOperator (opName TEXT, opCardNo TEXT);

-- Cardholders.
CREATE TABLE ComPersonInfo (
    piID       INTEGER PRIMARY KEY,
    piName     TEXT NOT NULL,
    piSpell    TEXT,
    piSex      TEXT,
    cnNo       INTEGER,
    piCredNo   TEXT,
    DutyNo     INTEGER,
    TypeNo     INTEGER,
    deptID     INTEGER,
    piBirthDay TEXT,
    piPassword TEXT,
    opName     TEXT,
    piDT       TEXT,
    ClientNo   INTEGER,
    piStamp    INTEGER
);

-- Cards. scCardID is the number the terminals report; scStatus 0 in use, 1 reported
-- lost, 2 returned (no longer valid).
CREATE TABLE ComSmartCard (
    scID     INTEGER PRIMARY KEY,
    scCardID INTEGER NOT NULL,
    scCardNo TEXT,
    piID     INTEGER NOT NULL REFERENCES ComPersonInfo (piID),
    scStatus INTEGER NOT NULL DEFAULT 0 CHECK (scStatus IN (0, 1, 2)),
    scDT     TEXT
);
CREATE INDEX ixComSmartCard_CardID ON ComSmartCard (scCardID, scStatus);

-- Monthly subsidy plans, one per person and month. Paid when spDT is set.
CREATE TABLE spSubsidyPlan (
    spID           INTEGER PRIMARY KEY AUTOINCREMENT,
    piID           INTEGER NOT NULL REFERENCES ComPersonInfo (piID),
    spDate         TEXT NOT NULL CHECK (spDate GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]'),  -- YYYY-MM
    spDeadLine     TEXT,             -- YYYY-MM-DD, last day on which it can be collected
    spDT           TEXT,             -- YYYY-MM-DD HH:NN:SS when it was paid
    spPlanMoney    REAL NOT NULL DEFAULT 0,
    spActPlanMoney REAL,             -- the amount to pay, when it differs from the default
    spActMoney     REAL,             -- the amount paid
    scCardNo       TEXT,             -- the card it was paid to
    DeptID         INTEGER,
    opName         TEXT,
    ClientNo       INTEGER,
    UNIQUE (piID, spDate)
);

-- Subsidy records uploaded by the terminals. One terminal record is stored once: the
-- same card, card transaction count and record address is the same payment, whichever
-- station it was saved under.
CREATE TABLE spSubsidyRecord (
    srID        INTEGER PRIMARY KEY,
    srStationNo INTEGER NOT NULL,
    srAddress   INTEGER NOT NULL,
    scCardID    INTEGER NOT NULL,
    srCardCount INTEGER NOT NULL,
    piID        INTEGER,
    spID        INTEGER REFERENCES spSubsidyPlan (spID),
    srCardMoney REAL,
    srCost      REAL NOT NULL,
    srCostDT    TEXT NOT NULL,
    srSaveDT    TEXT NOT NULL,
    ClientNo    INTEGER,
    SystemNo    INTEGER,
    UNIQUE (scCardID, srCardCount, srAddress)
);

CREATE TABLE ComOperateLog (
    olID      INTEGER PRIMARY KEY,
    opName    TEXT,
    ClientNo  INTEGER,
    SystemNo  INTEGER,
    olContent TEXT,
    olDT      TEXT NOT NULL
);

-- Stored procedures of the embedded database: name, parameter list and body. A body is
-- SQL statements run in one transaction with the parameters bound by name (@Name); the
-- outputs are the columns of the last row the body returns, named after the output
-- parameters. raise_error(text) fails the call with that text.
CREATE TABLE sysProcedure (
    procName TEXT NOT NULL COLLATE NOCASE PRIMARY KEY,
    procBody TEXT NOT NULL DEFAULT ''
);
CREATE TABLE sysProcedureParam (
    procName  TEXT NOT NULL COLLATE NOCASE REFERENCES sysProcedure (procName) ON DELETE CASCADE,
    ordinal   INTEGER NOT NULL,
    paramName TEXT NOT NULL COLLATE NOCASE,
    direction TEXT NOT NULL CHECK (direction IN ('IN', 'OUT', 'INOUT', 'RETURN')),
    dataType  TEXT NOT NULL CHECK (dataType IN ('int', 'float', 'text', 'datetime')),
    size      INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (procName, ordinal),
    UNIQUE (procName, paramName)
);
