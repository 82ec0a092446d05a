#pragma once

#include <QString>
#include <optional>

#include "data/Model.BankConfig.h"

// Test servers come from variables set by scripts/start-test-databases, each of the form
// "host=H;port=P;db=D;user=U;password=W". Absent variable: no such server here.
std::optional<TBankConfig> ServerFromEnv(const char* Var, const QString& DriverID);
