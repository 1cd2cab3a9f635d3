/*
 * Maps ODBC's numeric SQL types and SQLSTATE strings onto the database layer's own enums, with no
 * state; a code neither function knows becomes Other instead of an error.
 */
#include "database/odbc_codes.h"

#include <sql.h>
#include <sqlext.h>

namespace sql {

// SQL_BIT counts as Integer, and exact DECIMAL and NUMERIC columns share Float with the binary
// floating types.
ParamType ParamTypeOfSqlType(int t) {
    switch (t) {
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_TINYINT:
        case SQL_BIGINT:
        case SQL_BIT:
            return ParamType::Integer;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            return ParamType::Float;
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
            return ParamType::Text;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_DATETIME:
        case SQL_TIMESTAMP:
            return ParamType::DateTime;
        default:
            return ParamType::Other;
    }
}

ErrorKind ErrorKindOfSqlState(const std::string& state) {
    // Searching back from position 0 tests the prefix only.
    if (state.rfind("08", 0) == 0) return ErrorKind::ConnectionLost;
    if (state == "HYT00" || state == "HYT01") return ErrorKind::Timeout;
    return ErrorKind::Other;
}

}  // namespace sql
