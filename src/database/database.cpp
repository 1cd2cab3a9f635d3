#include "database/database.h"

#include "database/backend.h"

namespace sql {

std::string BareProcedureName(const std::string& name) {
    size_t semi = name.rfind(';');
    if (semi == std::string::npos) return name;
    for (size_t i = semi + 1; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return name;
    return name.substr(0, semi);
}

Value ConvertForParameter(const Value& v, ParamType type, const std::string& name) {
    if (v.IsNull()) return v;
    try {
        switch (type) {
            case ParamType::Integer:
                return Value(v.AsInteger());
            case ParamType::Float:
                return Value(v.AsFloat());
            case ParamType::Text:
                return Value(v.AsString());
            case ParamType::DateTime:
                return Value(v.AsDateTime());
            case ParamType::Other:
                return v;
        }
    } catch (const Error& e) {
        throw Error("Parameter " + name + ": " + e.what());
    }
    return v;
}

// ---- ResultSet ----

int ResultSet::ColumnIndex(const std::string& name) const {
    const std::string key = LowerAscii(name);
    for (size_t i = 0; i < columns.size(); ++i)
        if (LowerAscii(columns[i]) == key) return static_cast<int>(i);
    throw Error("Field '" + name + "' not found");
}

const Value& ResultSet::Field(size_t row, const std::string& name) const {
    return Field(row, static_cast<size_t>(ColumnIndex(name)));
}

const Value& ResultSet::Field(size_t row, size_t column) const {
    if (row >= rows.size())
        throw Error("Row " + std::to_string(row) + " is past the end of the result");
    if (column >= rows[row].size())
        throw Error("Column " + std::to_string(column) + " is past the end of the row");
    return rows[row][column];
}

// ---- Connection ----

Connection::Connection() = default;
Connection::~Connection() = default;

void Connection::SetConnectionString(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (text != connectionString_) backend_.reset();
    connectionString_ = text;
}

std::string Connection::ConnectionStringText() const {
    std::lock_guard lock(mutex_);
    return connectionString_;
}

void Connection::SetConnectTimeout(int seconds) {
    std::lock_guard lock(mutex_);
    connectTimeout_ = seconds < 0 ? 0 : seconds;
}

void Connection::SetCommandTimeout(int seconds) {
    std::lock_guard lock(mutex_);
    commandTimeout_ = seconds < 0 ? 0 : seconds;
    if (backend_) backend_->SetCommandTimeout(commandTimeout_);
}

int Connection::ConnectTimeout() const {
    std::lock_guard lock(mutex_);
    return connectTimeout_;
}

int Connection::CommandTimeout() const {
    std::lock_guard lock(mutex_);
    return commandTimeout_;
}

namespace {
// Parameter names compare without regard to case and with or without their "@".
std::string ParamKey(const std::string& name) {
    std::string key = LowerAscii(name);
    if (key.empty() || key[0] != '@') key = "@" + key;
    return key;
}

// "SQLite" in any case is the embedded back end; every other provider is SQL Server.
bool IsSqliteProvider(const ConnectionString& cs) {
    return LowerAscii(cs.Get("Provider")) == "sqlite";
}
}  // namespace

Dialect Connection::GetDialect() const {
    std::lock_guard lock(mutex_);
    auto cs = ConnectionString::Parse(connectionString_);
    return IsSqliteProvider(cs) ? Dialect::SQLite : Dialect::TSql;
}

void Connection::Open() {
    std::lock_guard lock(mutex_);
    backend_.reset();
    auto cs = ConnectionString::Parse(connectionString_);
    std::unique_ptr<Backend> b = IsSqliteProvider(cs) ? MakeSqliteBackend() : MakeOdbcBackend();
    b->Open(cs, connectTimeout_, commandTimeout_);
    backend_ = std::move(b);
}

void Connection::Close() {
    std::lock_guard lock(mutex_);
    backend_.reset();
}

bool Connection::Connected() const {
    std::lock_guard lock(mutex_);
    return backend_ && backend_->IsOpen();
}

namespace {

// A text without an SQLite form is sent as it is to either back end.
const std::string& TextFor(const Backend& b, const Text& text) {
    const bool lite = b.GetDialect() == Dialect::SQLite;
    return lite && !text.sqlite.empty() ? text.sqlite : text.tsql;
}

}  // namespace

Backend& Connection::Ready() {
    // The connection opens itself on use and after a drop, so that a restarted server
    // or a replaced database file needs no restart of the service.
    if (backend_ && backend_->NeedsReopen()) backend_.reset();
    if (!backend_) Open();
    return *backend_;
}

// A call that finds its connection dead opens it again, and runs once more where its
// caller allows it (`Retry`): a server that closed an idle connection, or a connection
// lost during a read, costs no failed call. A time-out is not run again, so that a call
// never holds the caller for more than one command time-out.
template <class F>
auto Connection::WithReopen(Retry retry, F&& call) {
    Backend& b = Ready();
    try {
        return call(b);
    } catch (const Error& e) {
        if (e.Kind() != ErrorKind::ConnectionLost) throw;
        backend_.reset();
        if (retry == Retry::Never) throw;
    }
    return call(Ready());
}

ResultSet Connection::Query(const Text& text, const Params& params, Retry retry) {
    std::lock_guard lock(mutex_);
    return WithReopen(retry, [&](Backend& b) { return b.Query(TextFor(b, text), params); });
}

int64_t Connection::Execute(const Text& text, const Params& params, Retry retry) {
    std::lock_guard lock(mutex_);
    return WithReopen(retry, [&](Backend& b) { return b.Execute(TextFor(b, text), params); });
}

std::vector<ParamInfo> Connection::DescribeProcedure(const std::string& name) {
    std::lock_guard lock(mutex_);
    return WithReopen(Retry::Once, [&](Backend& b) { return b.DescribeProcedure(name); });
}

std::map<std::string, Value> Connection::ExecuteProcedure(
    const std::string& name, const std::vector<ParamInfo>& params,
    const std::map<std::string, Value>& inputs, Retry retry) {
    std::lock_guard lock(mutex_);
    std::map<std::string, Value> lowered;
    for (const auto& [k, v] : inputs) lowered[ParamKey(k)] = v;
    return WithReopen(retry, [&](Backend& b) { return b.ExecuteProcedure(name, params, lowered); });
}

// ---- StoredProc ----

StoredProc::StoredProc(Connection& connection) : connection_(connection) {}

void StoredProc::Close() {
    values_.clear();
    outputs_.clear();
}

void StoredProc::SetProcedureName(const std::string& name) {
    if (name != name_) {
        params_.clear();
        values_.clear();
        outputs_.clear();
    }
    name_ = name;
}

void StoredProc::Refresh() {
    params_ = connection_.DescribeProcedure(name_);
    values_.clear();
    outputs_.clear();
}

void StoredProc::Prepare(const std::string& name) {
    Close();
    SetProcedureName(name);
    Refresh();
}

void StoredProc::SetParam(const std::string& name, const Value& value) {
    const std::string key = ParamKey(name);
    for (const auto& p : params_)
        if (LowerAscii(p.name) == key) {
            values_[key] = value;
            return;
        }
    throw Error("Parameter " + name + " not found in the parameter list of " +
                (name_.empty() ? std::string("the procedure") : name_));
}

void StoredProc::Execute(Retry retry) {
    if (params_.empty()) Refresh();
    // Only what was set for this call goes in. The outputs of the last call are not
    // inputs of this one: a procedure that leaves an output unset on one of its paths
    // must give null, not the previous cardholder's amount.
    outputs_.clear();
    std::map<std::string, Value> inputs;
    for (const auto& p : params_) {
        if (p.dir == ParamDir::Output || p.dir == ParamDir::ReturnValue) continue;
        auto it = values_.find(LowerAscii(p.name));
        if (it != values_.end()) inputs[it->first] = it->second;
    }
    auto outputs = connection_.ExecuteProcedure(name_, params_, inputs, retry);
    for (auto& [k, v] : outputs) outputs_[ParamKey(k)] = std::move(v);
}

Value StoredProc::GetParam(const std::string& name) const {
    const std::string key = ParamKey(name);
    bool known = false;
    for (const auto& p : params_)
        if (LowerAscii(p.name) == key) known = true;
    if (!known)
        throw Error("Parameter " + name + " not found in the parameter list of " +
                    (name_.empty() ? std::string("the procedure") : name_));
    if (auto out = outputs_.find(key); out != outputs_.end()) return out->second;
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
}

}  // namespace sql
