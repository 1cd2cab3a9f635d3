#pragma once
// What ODBC's codes mean to the database layer: the value kind of a column's SQL type,
// and the kind of error a SQLSTATE reports.
#include <string>

#include "database/database.h"

namespace sql {

// The value kind of an ODBC SQL type (SQL_INTEGER, SQL_VARCHAR, ...).
ParamType ParamTypeOfSqlType(int sqlType);

// What a SQLSTATE says: 08xxx (and the communication-link failure 08S01) is a lost
// connection; HYT00 and HYT01 are time-outs.
ErrorKind ErrorKindOfSqlState(const std::string& state);

}  // namespace sql
