/*
 * Throws sql::Error on every call, so no back end is returned.
 */
#include "sql/backend.h"

namespace sql {

std::unique_ptr<Backend> MakeOdbcBackend() {
    throw Error("The SQL Server back end is not built yet");
}

}  // namespace sql
