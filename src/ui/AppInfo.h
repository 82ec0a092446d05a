#pragma once

#include <QString>

// The application title: caption of the main window and of every message box.
#define KP_APP_TITLE QStringLiteral("KroParvolta - Kroventaria")
#define KP_APP_VERSION QStringLiteral("1.0.0.0")
