-- Sample data for the demo. Dates are relative to the local date at load time, so that
-- the demo always has subsidies due in the current month.
--
-- Cards (the numbers the terminals report):
--   1001 张三  100.00 due this month
--   1002 李四   80.00 due from last month (unpaid), then 150.50 this month
--   1003 王五  this month's subsidy already paid (0x33)
--   1004 赵六  reported lost (0x55)
--   1005 钱七  no plan: nothing due
--   1006 孙八  200.00 due this month
--   1007       returned card: unknown to the subsidy procedure

INSERT INTO ComClient (ClientNo, ClientName) VALUES (1, 'DEMO-PC');
INSERT INTO ComCardType (crdVersion, crdArithmetic) VALUES (5, 0);
INSERT INTO comconfig (cfgname, cfgvalue) VALUES
    ('pmark', '2'), ('ConnectTimeOut', '15'), ('CommandTimeOut', '30'), ('sMonthDefine', '1'),
    ('MaxCardMoney', '60000'), ('MaxSubsidyMoney', '6000'), ('UnitName', '示范单位');

INSERT INTO ComCredName (cnNo, cnName) VALUES (1, '身份证'), (2, '工作证');
INSERT INTO ComType (TypeNo, TypeName) VALUES (1, '教职工'), (2, '学生');
INSERT INTO ComDuty (DutyNo, DutyName) VALUES (1, '教师'), (2, '职员');
INSERT INTO ComDept (deptID, deptNo, deptName, deptOwnerNo) VALUES
    (1, '01', '总务处', '1001'), (2, '0101', '饮食服务中心', '1001001'), (3, '02', '教务处', '1002');
INSERT INTO ComOperator (opName, opCardNo) VALUES ('管理员', '00001');

-- Eight subsidy terminals on COM1 at 19200 baud, bus addresses 1 to 8.
INSERT INTO ComStationList (slID, slStationNo, slStationName, slDescription, slCom485, slBaudRate,
                            slSystemNo, slKind, slStatus, ClientNo) VALUES
    (1, 1, '补助机1', '1', 0, 19200, 1, 3, 0, 1),
    (2, 2, '补助机2', '2', 0, 19200, 1, 3, 0, 1),
    (3, 3, '补助机3', '3', 0, 19200, 1, 3, 0, 1),
    (4, 4, '补助机4', '4', 0, 19200, 1, 3, 0, 1),
    (5, 5, '补助机5', '5', 0, 19200, 1, 3, 0, 1),
    (6, 6, '补助机6', '6', 0, 19200, 1, 3, 0, 1),
    (7, 7, '补助机7', '7', 0, 19200, 1, 3, 0, 1),
    (8, 8, '补助机8', '8', 0, 19200, 1, 3, 0, 1);

INSERT INTO sStationGroup (grpID, grpName, grpLevelNo, grpRemove) VALUES
    (1, '第一食堂', '1001', 0), (2, '第一食堂二楼', '1001001', 0), (3, '第二食堂', '1002', 0);
INSERT INTO sStationList (slID, grpID) VALUES (1, 1), (2, 1), (3, 2), (4, 3);

-- Water-saving station groups: level codes of 4, 7 and 10 characters, and one shorter
-- than 4 (listed without a name).
INSERT INTO jsStationGroup (grpID, grpName, grpLevelNo) VALUES
    (1, '学生公寓', '1001'), (2, '公寓一号楼', '1001001'), (3, '一号楼一层', '1001001001'),
    (4, '教工楼', '1002'), (5, '临时', '10');

-- Water-saving stations in several states (0 to 3 count as not in use).
INSERT INTO ComStationList (slID, slStationNo, slStationName, slDescription, slCom485, slBaudRate,
                            slSystemNo, slKind, slStatus, ClientNo) VALUES
    (101, 1, '水控1', '1', 1, 9600, 64, 50000, 0, 1),
    (102, 2, '水控2', '2', 1, 9600, 64, 50000, 1, 1),
    (103, 3, '水控3', '3', 1, 9600, 64, 50000, 2, 1),
    (104, 4, '水控4', '4', 1, 9600, 64, 50000, 3, 1),
    (105, 5, '水控5', '5', 1, 9600, 64, 50000, 4, 1),
    (106, 6, '水控6', '6', 1, 9600, 64, 50000, 0, 1),
    (107, 7, '水控7', '7', 1, 9600, 64, 50000, 5, 1),
    (108, 8, '水控8', '8', 1, 9600, 64, 50000, 0, 1),
    (109, 9, '水控存款机', '9', 1, 9600, 64, 2, 0, 1);
INSERT INTO jsStationList (slID, grpID) VALUES
    (101, 1), (102, 2), (103, 2), (104, 3), (105, 3), (106, 4), (107, 4), (108, 5), (109, 1);

INSERT INTO ComPersonInfo (piID, piName, piSpell, piSex, cnNo, piCredNo, DutyNo, TypeNo, deptID,
                           ClientNo, piStamp) VALUES
    (1, '张三', 'zs', '男', 1, '110101199001011234', 1, 1, 1, 1, 0),
    (2, '李四', 'ls', '女', 1, '110101199202022345', 2, 1, 2, 1, 0),
    (3, '王五', 'ww', '男', 2, 'GZ0003', 1, 1, 3, 1, 0),
    (4, '赵六', 'zl', '女', 1, '110101198804043456', 2, 1, 1, 1, 0),
    (5, '钱七', 'qq', '男', 2, 'GZ0005', 1, 2, 2, 1, 0),
    (6, '孙八', 'sb', '女', 1, '110101199506064567', 2, 2, 3, 1, 0),
    (7, '周九', 'zj', '男', 1, '110101199707075678', 2, 2, 3, 1, 0);

INSERT INTO ComSmartCard (scID, scCardID, scCardNo, piID, scStatus, scDT) VALUES
    (1, 1001, '00001001', 1, 0, date('now', 'localtime', '-200 days')),
    (2, 1002, '00001002', 2, 0, date('now', 'localtime', '-200 days')),
    (3, 1003, '00001003', 3, 0, date('now', 'localtime', '-200 days')),
    (4, 1004, '00001004', 4, 1, date('now', 'localtime', '-200 days')),
    (5, 1005, '00001005', 5, 0, date('now', 'localtime', '-200 days')),
    (6, 1006, '00001006', 6, 0, date('now', 'localtime', '-200 days')),
    (7, 1007, '00001007', 7, 2, date('now', 'localtime', '-200 days'));

INSERT INTO spSubsidyPlan (piID, spDate, spDeadLine, spPlanMoney, spActPlanMoney, DeptID, opName)
SELECT piID, strftime('%Y-%m', 'now', 'localtime', 'start of month', m),
       date('now', 'localtime', 'start of month', m, '+3 months', '-1 day'), money, money, dept, '管理员'
FROM (SELECT 1 AS piID, '+0 months' AS m, 100.0 AS money, 1 AS dept
      UNION ALL SELECT 2, '-1 months', 80.0, 2
      UNION ALL SELECT 2, '+0 months', 150.5, 2
      UNION ALL SELECT 3, '+0 months', 120.0, 3
      UNION ALL SELECT 4, '+0 months', 90.0, 1
      UNION ALL SELECT 6, '+0 months', 200.0, 3);

-- 王五 collected this month's subsidy at terminal 2.
INSERT INTO spSubsidyRecord (srStationNo, srAddress, scCardID, srCardCount, piID, spID, srCardMoney,
                             srCost, srCostDT, srSaveDT, ClientNo, SystemNo)
SELECT 2, 16, 1003, 5, 3, spID, 150.0, 120.0,
       strftime('%Y-%m-%d 11:30:00.000', 'now', 'localtime', 'start of month'),
       strftime('%Y-%m-%d 11:30:02.000', 'now', 'localtime', 'start of month'), 1, 1
FROM spSubsidyPlan WHERE piID = 3;
UPDATE spSubsidyPlan
SET spDT = strftime('%Y-%m-%d 11:30:00', 'now', 'localtime', 'start of month'), spActMoney = 120.0,
    scCardNo = '00001003', ClientNo = 1
WHERE piID = 3;
