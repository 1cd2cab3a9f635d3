#pragma once
// The card system's view of this workstation, read once at start-up after its name
// (ClientName): its client number, the card version and arithmetic, and the
// identifier mark, into the process-wide settings of system_params.h. A row that is
// missing is shown in the error box and its default is kept; a database error
// reaches the caller.
namespace sql {
class Connection;
}

// On the data module's connection.
void LoadClientInfo();
void LoadClientInfo(sql::Connection& connection);
