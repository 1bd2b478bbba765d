// The schema of quenlith.db (user_version 14) and the in-place migration of older databases. Both run only
// inside repository_open, before the change hooks are installed.
#pragma once

#include <string>

#include "storage/repository.h"

inline constexpr int64_t schema_version = 14;

// An old-version database whose cards or history table lacks columns every version had.
inline constexpr const char* foreign_database_error = "the database was not created by Quenlith";

// The connection settings and every table, index and trigger, each "IF NOT EXISTS". Running it on an
// existing database changes nothing but the connection settings.
extern const char* const schema_connection_script;
extern const char* const schema_tables_script;

// Runs the connection settings, then the table script in one transaction, so that a foreign database whose
// tables clash with ours is refused without being changed. Lock held (or connection private).
std::string schema_apply_locked(Repository* repository);

// Brings a database of version 13 or less to 14 in one BEGIN IMMEDIATE transaction; 14 and above are left as
// they are. Any failure rolls back completely and returns the failing statement's error text.
std::string schema_migrate_locked(Repository* repository);
