-- ComPGetConfigValue: the value of configuration name @SetName, or the caller's
-- default @SetValue when the name is not configured.
SELECT ifnull((SELECT cfgvalue FROM comconfig WHERE cfgname = @SetName), @SetValue) AS SetValue;
