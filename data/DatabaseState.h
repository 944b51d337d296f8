#pragma once
// Internal to the database layer: what a connection keeps besides its attachment.
#include <vector>

#include "data/Database.h"
#include "data/Statement.h"

class TDataset;

struct TDatabase::State {
    std::vector<TTransaction*> transactions;
    std::vector<TDataset*> datasets;  ///< closed before the connection goes
    fbapi::StatementCache statements;
};
