// The operator's views name the instance only when it has a name; a lone instance's views
// stay as they were.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "ops/Ops.Report.h"

namespace {

TEST(InstanceReport, HealthMetricsAndStatusLineNameTheInstance) {
  TOpsState alone;
  alone.WhatsAppDescricao = QStringLiteral("ONLINE");
  alone.Numero = QStringLiteral("5511900000002");
  TOpsState named = alone;
  named.Instancia = QStringLiteral("loja \"2\"");

  const QJsonObject aloneHealth = QJsonDocument::fromJson(HealthJson(alone)).object();
  EXPECT_FALSE(aloneHealth.contains(QStringLiteral("instancia")));
  EXPECT_FALSE(MetricsText(alone).contains("kroparvolta_instance_info"));
  EXPECT_TRUE(StatusLine(alone).startsWith(QStringLiteral("WhatsApp ONLINE")));

  const QJsonObject namedHealth = QJsonDocument::fromJson(HealthJson(named)).object();
  EXPECT_EQ(namedHealth.value(QStringLiteral("instancia")).toString(), named.Instancia);
  // A quote in the name is escaped, so the exposition format stays readable.
  EXPECT_TRUE(
      MetricsText(named).contains("kroparvolta_instance_info{instancia=\"loja \\\"2\\\"\"} 1\n"))
      << MetricsText(named).toStdString();
  EXPECT_EQ(StatusLine(named), QStringLiteral("[loja \"2\"] ") + StatusLine(alone));
}

}  // namespace
