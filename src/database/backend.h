#pragma once
// What each database back end offers to the Connection. The Connection holds the
// lock and decides when to open again; a back end only talks to its database.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"

namespace sql {

class Backend {
  public:
    virtual ~Backend() = default;

    // Throws sql::Error with the database's message when it cannot connect.
    virtual void Open(const ConnectionString& cs, int connectTimeout, int commandTimeout) = 0;
    virtual bool IsOpen() const = 0;
    virtual Dialect GetDialect() const = 0;
    // True when the connection was lost or the database behind it was replaced, so
    // that the next use must open it again.
    virtual bool NeedsReopen() = 0;
    virtual void SetCommandTimeout(int seconds) = 0;

    virtual ResultSet Query(const std::string& text, const Params& params) = 0;
    virtual int64_t Execute(const std::string& text, const Params& params) = 0;
    // The name as given, with or without its ";1".
    virtual std::vector<ParamInfo> DescribeProcedure(const std::string& name) = 0;
    // inputs: keys are parameter names with "@" in lower case.
    virtual std::map<std::string, Value> ExecuteProcedure(
        const std::string& name, const std::vector<ParamInfo>& params,
        const std::map<std::string, Value>& inputs) = 0;
};

std::unique_ptr<Backend> MakeSqliteBackend();

// For tests of what the service does when a save's answer is lost after its work
// committed, as a server shows it when the connection drops or the time-out expires
// after the commit. The embedded back end asks the fault after each procedure call has
// committed; the kind it gives is then thrown (ConnectionLost also leaves the
// connection to be opened again), nothing lets the call end well. Empty: no fault.
using AfterCommitFault = std::function<std::optional<ErrorKind>(
    const std::string& procedure, const std::map<std::string, Value>& inputs)>;
void SetSqliteAfterCommitFault(AfterCommitFault fault);
std::unique_ptr<Backend> MakeOdbcBackend();

// Lower-case ASCII copy, for names that compare without regard to case.
std::string LowerAscii(std::string s);
// "Name;1" -> "Name": the group number of a procedure; only group 1 exists here.
std::string BareProcedureName(const std::string& name);

}  // namespace sql
