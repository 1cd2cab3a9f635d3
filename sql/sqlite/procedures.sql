-- Parameter lists of the stored procedures, in the order a server describes them. The
-- bodies are the files proc_<name>.sql; building the database stores them in procBody.
-- Output parameters are INOUT, as a server reports its OUTPUT parameters.

INSERT INTO sysProcedure (procName) VALUES
    ('ComPSubsidyMachine'), ('ComPGetConfigValue'), ('ComPGetNoCardPI'), ('ComPWriteOperateLog');

INSERT INTO sysProcedureParam (procName, ordinal, paramName, direction, dataType, size) VALUES
    ('ComPSubsidyMachine', 0, '@RETURN_VALUE', 'RETURN', 'int', 10),
    ('ComPSubsidyMachine', 1, '@Ifsearch', 'IN', 'int', 10),
    ('ComPSubsidyMachine', 2, '@CardID', 'IN', 'int', 10),
    ('ComPSubsidyMachine', 3, '@CardMoney', 'IN', 'float', 19),
    ('ComPSubsidyMachine', 4, '@Cost', 'IN', 'float', 19),
    ('ComPSubsidyMachine', 5, '@CardCount', 'IN', 'int', 10),
    ('ComPSubsidyMachine', 6, '@CardMonth', 'IN', 'datetime', 23),
    ('ComPSubsidyMachine', 7, '@CostDT', 'IN', 'datetime', 23),
    ('ComPSubsidyMachine', 8, '@ClientNo', 'IN', 'int', 10),
    ('ComPSubsidyMachine', 9, '@SystemID', 'IN', 'int', 10),
    ('ComPSubsidyMachine', 10, '@StationNo', 'IN', 'int', 10),
    ('ComPSubsidyMachine', 11, '@Address', 'IN', 'int', 10),
    ('ComPSubsidyMachine', 12, '@scCardStatus', 'INOUT', 'int', 10),
    ('ComPSubsidyMachine', 13, '@Month', 'INOUT', 'datetime', 23),
    ('ComPSubsidyMachine', 14, '@Money', 'INOUT', 'float', 19),

    ('ComPGetConfigValue', 0, '@RETURN_VALUE', 'RETURN', 'int', 10),
    ('ComPGetConfigValue', 1, '@SetName', 'IN', 'text', 50),
    ('ComPGetConfigValue', 2, '@SetValue', 'INOUT', 'text', 255),

    ('ComPGetNoCardPI', 0, '@RETURN_VALUE', 'RETURN', 'int', 10),
    ('ComPGetNoCardPI', 1, '@deptID', 'IN', 'int', 10),

    ('ComPWriteOperateLog', 0, '@RETURN_VALUE', 'RETURN', 'int', 10),
    ('ComPWriteOperateLog', 1, '@opName', 'IN', 'text', 16),
    ('ComPWriteOperateLog', 2, '@ClientNo', 'IN', 'int', 10),
    ('ComPWriteOperateLog', 3, '@SystemID', 'IN', 'int', 10),
    ('ComPWriteOperateLog', 4, '@olContent', 'IN', 'text', 255);
