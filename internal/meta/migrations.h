// Brings the schema of the metadata database up to date. Safe to run at
// every start: every object is created only when missing, column additions
// of older databases are tolerated when already done.
#pragma once

#include "internal/common/error.h"
#include "internal/meta/db.h"

namespace orventa::meta {

// Creates missing tables and indexes, adds columns that older databases
// lack, and, when accounts exist but none is an administrator, makes the
// oldest account an enabled administrator and revokes every refresh token.
// Returns the first error; steps already done stay done.
Status Migrate(DB& db);

}  // namespace orventa::meta
