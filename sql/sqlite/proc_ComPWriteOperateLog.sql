-- ComPWriteOperateLog: one entry of the operators' log.
INSERT INTO ComOperateLog (opName, ClientNo, SystemNo, olContent, olDT)
VALUES (@opName, @ClientNo, @SystemID, @olContent, strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime'));
