#pragma once
// The one interface through which the service reaches the card system's database.
// Two back ends stand behind it, chosen by the connection string's Provider:
// "SQLite" (embedded, Data Source = file path) or anything else (SQL Server through
// unixODBC and FreeTDS). The engine never knows which one it talks to.
//
// One Connection is shared by the main thread and the polling thread; every call
// takes the connection's lock for its whole length. A connection that has dropped
// is opened again with the same connection string on its next use.
//
// Whether a call that loses its connection runs once more is the caller's choice
// (`Retry`), because only the caller knows what running it twice does. A read may be
// retried. A write is retried only where its reason stands beside the call: a lost
// connection does not tell whether the server ran the call, and a write sent again
// after it ran is done twice.
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/value.h"

namespace sql {

// What a failed call says about the connection it ran on.
enum class ErrorKind {
    Other,
    ConnectionLost,  // the connection was dead: opened again, the call may run once more
    Timeout,         // the command time-out expired
};

// Carries the database's own message.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    Error(const std::string& message, ErrorKind kind) : std::runtime_error(message), kind_(kind) {}
    Error(const std::string& message, ErrorKind kind, std::string reason)
        : std::runtime_error(message), kind_(kind), reason_(std::move(reason)) {}
    ErrorKind Kind() const { return kind_; }
    // Why a connection was refused, in words that may be shown to anyone at the PC (no
    // server, user or other connection detail), where the back end knows it; else empty.
    const std::string& Reason() const { return reason_; }

  private:
    ErrorKind kind_ = ErrorKind::Other;
    std::string reason_;
};

enum class Dialect { SQLite, TSql };

// What a call does when it finds its connection lost (ErrorKind::ConnectionLost): the
// connection is opened again in either case, and the call is run once more on it, or
// not and the error goes to the caller. A time-out is never run again.
enum class Retry {
    Once,   // a read, or a write that is harmless when run twice (say why at the call)
    Never,  // a write: its outcome is unknown after the loss, and the caller decides
};

// One query in both dialects. The T-SQL text is sent unchanged to SQL Server; the
// SQLite text returns the same rows on the same data.
struct Text {
    std::string tsql;
    std::string sqlite;
};

// Named parameters (":A" in the text, name "A") or positional ("?", bound in order).
using Params = std::vector<std::pair<std::string, Value>>;

class ResultSet {
  public:
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;

    size_t RowCount() const { return rows.size(); }
    bool Empty() const { return rows.empty(); }
    // Column lookup without regard to case; an unknown column throws sql::Error.
    int ColumnIndex(const std::string& name) const;
    const Value& Field(size_t row, const std::string& name) const;
    const Value& Field(size_t row, size_t column) const;
};

enum class ParamDir { Input, Output, InputOutput, ReturnValue };
enum class ParamType { Integer, Float, Text, DateTime, Other };

// The one conversion rule of both back ends: a value in the form the procedure declares
// for the parameter (null stays null; Other leaves it as it is). A value that cannot take
// that form throws sql::Error naming the parameter.
Value ConvertForParameter(const Value& v, ParamType type, const std::string& name);

// One parameter of a stored procedure as the database describes it.
struct ParamInfo {
    std::string name;  // with its "@"
    ParamDir dir = ParamDir::Input;
    ParamType type = ParamType::Other;
    int size = 0;  // column size for texts
};

// The connection string's attributes: "Key=Value;Key=Value". A value may be quoted
// with double quotes (a doubled quote inside stands for one) or single quotes, so
// that ";" inside it stays part of the value. Keys compare without regard to case.
class ConnectionString {
  public:
    static ConnectionString Parse(const std::string& text);
    // The value in the standard quoted form when it needs quoting (holds ";", a
    // quote, or leading/trailing blanks), else unchanged.
    static std::string QuoteValue(const std::string& value);
    std::string Get(const std::string& key, const std::string& def = {}) const;
    bool Has(const std::string& key) const;

  private:
    std::map<std::string, std::string> values_;  // keys in lower case
};

class Backend;  // one per dialect, in database/backend.h

class Connection {
  public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void SetConnectionString(const std::string& text);
    std::string ConnectionStringText() const;
    void SetConnectTimeout(int seconds);
    void SetCommandTimeout(int seconds);  // 0 means no limit
    int ConnectTimeout() const;
    int CommandTimeout() const;

    // Throws sql::Error with the database's message when it cannot connect.
    void Open();
    void Close();
    bool Connected() const;
    // The dialect of the back end the connection string selects.
    Dialect GetDialect() const;

    // A query reads: by default it runs once more after a lost connection.
    ResultSet Query(const Text& text, const Params& params = {}, Retry retry = Retry::Once);
    // Runs a statement that returns no rows; the number of rows it changed. It writes:
    // by default it is not run again after a lost connection.
    int64_t Execute(const Text& text, const Params& params = {}, Retry retry = Retry::Never);

    // Stored procedures, addressed as "Name;1". Fetching a parameter list reads.
    std::vector<ParamInfo> DescribeProcedure(const std::string& name);
    // Executes with the given inputs (names with "@"; a parameter not given is
    // sent as null or its default) and returns every output parameter by name.
    std::map<std::string, Value> ExecuteProcedure(const std::string& name,
                                                  const std::vector<ParamInfo>& params,
                                                  const std::map<std::string, Value>& inputs,
                                                  Retry retry);

  private:
    Backend& Ready();  // opens (again) when needed; caller holds mutex_
    template <class F>
    auto WithReopen(Retry retry, F&& call);  // caller holds mutex_
    mutable std::recursive_mutex mutex_;
    std::string connectionString_;
    int connectTimeout_ = 15;
    int commandTimeout_ = 30;
    std::unique_ptr<Backend> backend_;
};

// A stored-procedure component: close, set the name, fetch the parameter list,
// set parameters by name, execute, read outputs.
class StoredProc {
  public:
    explicit StoredProc(Connection& connection);
    void Close();
    void SetProcedureName(const std::string& name);
    const std::string& ProcedureName() const { return name_; }
    // Fetches the parameter list from the database (and so needs the connection).
    void Refresh();
    // Close, set the name, fetch the parameter list: how every command is made ready.
    void Prepare(const std::string& name);
    const std::vector<ParamInfo>& Params() const { return params_; }
    // A name that is not in the fetched list throws sql::Error naming it.
    void SetParam(const std::string& name, const Value& value);
    // The default suits a procedure that only reads (a lookup, a configuration value);
    // a procedure that writes passes Retry::Never, or Retry::Once with its reason.
    void Execute(Retry retry = Retry::Once);
    // After Execute: an output (or input) parameter's value; unknown names throw.
    Value GetParam(const std::string& name) const;

  private:
    Connection& connection_;
    std::string name_;
    std::vector<ParamInfo> params_;
    std::map<std::string, Value> values_;   // set for the next call; keys in lower case
    std::map<std::string, Value> outputs_;  // of the last call
};

}  // namespace sql
