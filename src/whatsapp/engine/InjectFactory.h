#pragma once

#include <QString>
#include <memory>

#include "whatsapp/Inject.h"

// Builds the messaging component that [WhatsApp] Modo of <appFolder>/Config.ini names:
// WEB (the default) or SANDBOX, without regard to case. Null, with a Portuguese ErrorMsg,
// when the mode is unknown or its engine cannot be built.
std::unique_ptr<TInject> CreateInject(const QString& appFolder, QString& ErrorMsg);
