#pragma once
// The files subsidy-setup writes, looked at before it writes them. Run as root it must
// not become the operators' tool: the store's values (the workstation file, the
// database) are theirs to change, and the folders of the site's files are theirs to
// write. So, as root, a file is written only where the command line or the command's
// own default names it, never through a symbolic link or into a file that has other
// names, and never over a file that is not of the kind expected. Each check throws
// SetupError naming the file and what to do.
#include <sys/types.h>

#include <string>

bool RunByRoot();

// The store file: a plain file (as root: no link, no other names), or none yet.
void CheckStoreTarget(const std::string& path);

// The workstation settings file: none yet, or a plain file that reads as an INI file
// (sections, keys with "=", comments and blank lines only). As root: no link, no
// other names.
void CheckWorkstationTarget(const std::string& path);

// An existing file a database is built over (--replace): a plain file that is empty
// or an SQLite database. As root: no link, no other names.
void CheckDatabaseTarget(const std::string& path);

// The database the roster commands change: it exists, and is as CheckDatabaseTarget
// wants it.
void CheckExistingDatabase(const std::string& path);

// Gives the plain file at path the mode, without following a link put there since it
// was written; throws SetupError when it cannot.
void SetModeNoFollow(const std::string& path, mode_t mode);
