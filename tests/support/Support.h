#pragma once
// Everything tests/support offers, for tests that use most of it, with the Qt headers
// their bodies usually need.

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include "support/ConfigIni.h"
#include "support/FakeInject.h"
#include "support/Integracao.h"
#include "support/Recorders.h"
#include "support/Wait.h"
#include "support/Waiters.h"
