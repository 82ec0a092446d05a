/*
 * Turns one TOpsState snapshot into the forms the endpoint and the console show: the /health JSON
 * with its healthy flag, the Prometheus text of /metrics, the self-refreshing QR login page, and
 * the console's status line and unrouted-rows warning. Each public function reads only the
 * snapshot it is given and builds a new value. Health requires three things at once: the data
 * source was tested, it answered, and the session is online.
 */
#include "Ops.Report.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

// A valid time becomes ISO 8601 text with its own UTC offset, and an invalid one becomes JSON
// null. This matches the helper of the panel's JSON.
QJsonValue TimeOrNull(const QDateTime& t) {
  return t.isValid() ? QJsonValue(t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate))
                     : QJsonValue(QJsonValue::Null);
}

// These spellings, without accents, are the ones /health reports, unlike the accented words of the
// panel and the console.
QString SourceState(const TDispatchStats::TSnapshot& d) {
  if (!d.FonteConhecida) return QStringLiteral("desconhecido");
  return d.FonteOk ? QStringLiteral("ok") : QStringLiteral("indisponivel");
}

struct TStateName {
  TWhatsAppStatus Status;
  const char* Name;
};
// Every state listed here gets its own labelled sample, 1 for the current state and 0 for the
// rest. While the session is in a status missing from this table, every sample reads 0.
constexpr TStateName kStates[] = {
    {wasDesconectado, "desconectado"},
    {wasConectando, "conectando"},
    {wasConectado, "conectado"},
    {wasOnline, "online"},
    {wasOffline, "offline"},
    {wasTimeout, "timeout"},
    {wasInicializando, "inicializando"},
    {wasInicializado, "inicializado"},
};

// Writes the HELP and TYPE lines and one unlabelled sample. The name and help text go out as
// given, so they must hold no newline.
void Metric(QByteArray& out, const char* name, const char* type, const char* help,
            const QByteArray& value) {
  out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
  out += QByteArray(name) + ' ' + value + '\n';
}

QByteArray Num(uint64_t v) { return QByteArray::number(qulonglong(v)); }

}  // namespace

// A source that was never tested counts as unhealthy, so health stays false until the first probe
// has answered.
bool IsHealthy(const TOpsState& S) {
  return S.Dispatch.FonteConhecida && S.Dispatch.FonteOk && S.WhatsAppOnline;
}

QByteArray HealthJson(const TOpsState& S) {
  const TDispatchStats::TSnapshot& d = S.Dispatch;
  // An empty error text goes out as null rather than as an empty string.
  QJsonObject fonte{
      {QStringLiteral("estado"), SourceState(d)},
      {QStringLiteral("ultimo_erro"),
       d.FonteErro.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(d.FonteErro)}};
  QJsonObject whatsapp{{QStringLiteral("estado"), S.WhatsAppDescricao},
                       {QStringLiteral("online"), S.WhatsAppOnline},
                       {QStringLiteral("numero"), S.Numero},
                       {QStringLiteral("motor"), S.Motor}};
  // ultimo_envio and ultimo_erro are null while no send or error has happened yet.
  QJsonObject root{
      {QStringLiteral("saudavel"), IsHealthy(S)},
      {QStringLiteral("fonte_dados"), fonte},
      {QStringLiteral("whatsapp"), whatsapp},
      {QStringLiteral("pendentes"),
       d.Pendentes < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(qint64(d.Pendentes))},
      {QStringLiteral("ultimo_envio"), TimeOrNull(d.UltimoEnvio)},
      {QStringLiteral("ultimo_erro"), TimeOrNull(d.UltimoErro)},
  };
  // Only where a send window is set: without one nothing waits for the hour.
  if (d.JanelaConfigurada)
    root.insert(QStringLiteral("janela_envio"),
                QJsonObject{{QStringLiteral("aberta"), d.JanelaAberta},
                            {QStringLiteral("abre_em"), TimeOrNull(d.JanelaAbre)}});
  // Only an instance among several has a name.
  if (!S.Instancia.isEmpty()) {
    root.insert(QStringLiteral("instancia"), S.Instancia);
    QJsonObject semInstancia;
    for (const auto& [remetente, linhas] : d.SemInstancia)
      semInstancia.insert(remetente, qint64(linhas));
    root.insert(QStringLiteral("sem_instancia"), semInstancia);
  }
  return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The cycle duration is a summary with only _sum and _count. Pending rows are reported as -1
// before the first count, while /health shows null for the same case.
QByteArray MetricsText(const TOpsState& S) {
  const TDispatchStats::TSnapshot& d = S.Dispatch;
  QByteArray out;
  out.reserve(2048);
  Metric(out, "kroparvolta_messages_sent_total", "counter", "Messages handed over to WhatsApp.",
         Num(d.Enviadas));
  Metric(out, "kroparvolta_send_failures_total", "counter", "Send attempts that failed.",
         Num(d.Falhas));
  Metric(out, "kroparvolta_rows_marked_error_total", "counter",
         "Rows marked as error after their last attempt.", Num(d.MarcadasErro));
  out +=
      "# HELP kroparvolta_cycle_duration_seconds Duration of the dispatch cycles.\n"
      "# TYPE kroparvolta_cycle_duration_seconds summary\n";
  // The sum is printed with three decimals. Example: three cycles that took 1.5 s in all give _sum
  // 1.500 and _count 3.
  out += "kroparvolta_cycle_duration_seconds_sum " + QByteArray::number(d.SegundosCiclos, 'f', 3) +
         "\nkroparvolta_cycle_duration_seconds_count " + Num(d.Ciclos) + '\n';
  Metric(out, "kroparvolta_pending_messages", "gauge",
         "Messages waiting in the data source (-1 before the first count).",
         QByteArray::number(qint64(d.Pendentes)));
  Metric(out, "kroparvolta_data_source_up", "gauge",
         "1 when the data source answered last time it was asked.",
         d.FonteConhecida && d.FonteOk ? "1" : "0");
  Metric(out, "kroparvolta_whatsapp_online", "gauge", "1 while the WhatsApp session can send.",
         S.WhatsAppOnline ? "1" : "0");
  out +=
      "# HELP kroparvolta_whatsapp_state WhatsApp session state (1 for the current one).\n"
      "# TYPE kroparvolta_whatsapp_state gauge\n";
  // Example: with the session online, state="online" reads 1 and each of the other states reads 0.
  for (const TStateName& st : kStates)
    out += QByteArray("kroparvolta_whatsapp_state{state=\"") + st.Name + "\"} " +
           (st.Status == S.WhatsApp ? "1" : "0") + '\n';
  Metric(out, "kroparvolta_browser_restarts_total", "counter",
         "Times the browser of the WhatsApp session was started again.", Num(S.BrowserRestarts));
  if (!S.Instancia.isEmpty()) {
    QByteArray name = S.Instancia.toUtf8();
    // Backslashes are escaped first, so the backslashes added before quotes and newlines are not
    // doubled. Example: a"b becomes a\"b inside the label.
    name.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    out +=
        "# HELP kroparvolta_instance_info Name of this instance among those sharing one table.\n"
        "# TYPE kroparvolta_instance_info gauge\n"
        "kroparvolta_instance_info{instancia=\"" +
        name + "\"} 1\n";
  }
  return out;
}

// The page chooses one of three bodies in this order: once online it shows the number, escaped;
// otherwise, if there is a code, the QR image at PngAddress; otherwise a waiting line. The meta
// refresh reloads the whole page every 5 s, so a new code or the connection shows up without any
// script.
QByteArray QrPageHtml(const TOpsState& S, const QString& PngAddress) {
  QString body;
  if (S.WhatsAppOnline)
    body = QStringLiteral("<p class=ok>WhatsApp conectado: %1</p>")
               .arg(S.Numero.isEmpty() ? QStringLiteral("(número ainda não informado)")
                                       : S.Numero.toHtmlEscaped());
  else if (S.TemQrCode)
    body = QStringLiteral(
               "<p>Abra o WhatsApp no celular, em Aparelhos conectados, e escaneie o código:</p>"
               "<img src=\"%1\" alt=\"QR Code\">")
               .arg(PngAddress.toHtmlEscaped());
  else
    body = QStringLiteral("<p>Aguardando o QR Code...</p>");
  // The three-argument arg fills %1, %2 and %3 in one pass. A % sign inside the description or the
  // body is therefore never taken for a placeholder.
  const QString html =
      QStringLiteral(
          "<!DOCTYPE html><html lang=pt-BR><head><meta charset=utf-8>"
          "<meta http-equiv=refresh content=5><title>KroParvolta: login do WhatsApp</title>"
          "<style>body{font-family:sans-serif;text-align:center;margin-top:2em}"
          "img{image-rendering:pixelated;width:320px}.ok{color:#070;font-weight:bold}</style>"
          "</head><body><h1>KroParvolta</h1><p>Estado: %1%2</p>%3</body></html>\n")
          .arg(S.WhatsAppDescricao.toHtmlEscaped(),
               S.Motor == QLatin1String("SANDBOX") ? QStringLiteral(" (SANDBOX: conta simulada)")
                                                   : QString(),
               body);
  return html.toUtf8();
}

// Example: instance "loja2", description "online", no number, not sandbox, 7 pending rows and a
// healthy source give "[loja2] WhatsApp online | pendentes: 7 | fonte de dados OK". Pending rows
// not yet counted print "?".
QString StatusLine(const TOpsState& S) {
  QString line =
      (S.Instancia.isEmpty() ? QString() : QLatin1Char('[') + S.Instancia + QStringLiteral("] ")) +
      QStringLiteral("WhatsApp ") +
      (S.WhatsAppDescricao.isEmpty() ? QStringLiteral("aguardando") : S.WhatsAppDescricao);
  if (!S.Numero.isEmpty()) line += QLatin1Char(' ') + S.Numero;
  if (S.Motor == QLatin1String("SANDBOX")) line += QStringLiteral(" (SANDBOX)");
  line += QStringLiteral(" | pendentes: ") +
          (S.Dispatch.Pendentes < 0 ? QStringLiteral("?") : QString::number(S.Dispatch.Pendentes));
  line += QStringLiteral(" | fonte de dados ") +
          (!S.Dispatch.FonteConhecida ? QStringLiteral("não testada")
           : S.Dispatch.FonteOk       ? QStringLiteral("OK")
                                      : QStringLiteral("indisponível"));
  return line;
}

// The result is empty when no rows are unrouted, so a caller can skip the line. Example: {"A": 3,
// "B": 2} gives a total of 5 followed by "A": 3 and "B": 2 joined with a comma.
QString UnroutedLine(const TOpsState& S) {
  int64_t total = 0;
  QStringList each;
  for (const auto& [remetente, linhas] : S.Dispatch.SemInstancia) {
    total += linhas;
    each << QStringLiteral("\"%1\": %2").arg(remetente).arg(linhas);
  }
  if (each.isEmpty()) return {};
  return QStringLiteral(
             "%1 mensagem(ns) com REMETENTE de uma instância que não está em execução "
             "(%2): só saem quando ela for iniciada ou o REMETENTE for corrigido.")
      .arg(total)
      .arg(each.join(QStringLiteral(", ")));
}
