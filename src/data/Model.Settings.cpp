/*
 * Holds the single table of Config.ini keys and everything built on it: lookup by TSettingId,
 * typed readers and writers that take section, name and default from a row, the Markdown key list,
 * and SettingsFromIni, which gathers every setting a dispatch cycle needs into one TSettings. Rows
 * must stay in TSettingId order, because SettingKey indexes the array by the id. Integer readers
 * apply each row's TOutOfRange rule after TIniFile has supplied the file's value or the row's
 * default.
 */
#include "Model.Settings.h"

#include <QStringList>
#include <algorithm>
#include <climits>

#include "BuildSettings.h"
#include "IniFile.h"

namespace {

using T = TSettingType;
using R = TOutOfRange;

// The order of TSettingId; SettingKey checks it.
const TSettingKey kKeys[] = {
    {sBancoDriverID, "Banco", "DriverID", T::Text, "FB", 0, 0, R::Kept,
     "tipo da fonte: FB, ORA, MySQL, PG, MSSQL, SQLite, DBF, Paradox ou INI"},
    {sBancoServer, "Banco", "Server", T::Text, "127.0.0.1", 0, 0, R::Kept,
     "servidor do banco"},
    {sBancoPort, "Banco", "Port", T::Integer, "3050", 0, 0, R::Kept,
     "porta do servidor; 0: a do driver"},
    {sBancoDatabase, "Banco", "Database", T::Text, "", 0, 0, R::Kept,
     "banco, arquivo ou pasta da fonte"},
    {sBancoUserName, "Banco", "User_Name", T::Text, "sysdba", 0, 0, R::Kept,
     "usuário do banco"},
    {sBancoPassword, "Banco", "Password", T::Secret, KP_FB_DEFAULT_PASSWORD, 0, 0, R::Kept,
     "senha do banco; gravada protegida"},
    {sBancoCodePage, "Banco", "CodePage", T::Text, "", 0, 0, R::Kept,
     "código de página de colunas que não são UTF-8; vazio: Windows-1252"},
    {sBancoTimeoutSec, "Banco", "TimeoutSec", T::Integer, "30", 1, INT_MAX, R::Default,
     "segundos até desistir de um comando ou de uma conexão"},
    {sBancoDriverODBC, "Banco", "Driver_ODBC", T::Text, "", 0, 0, R::Kept,
     "driver ODBC do servidor (no Windows; no Linux, só quando escolhido)"},
    {sConfigCleanMode, "Config", "CleanMode", T::Integer, "0", 0, 0, R::Kept,
     "limpeza: 0 manter histórico, 1 apagar ao enviar, 2 apagar após CleanDays"},
    {sConfigCleanDays, "Config", "CleanDays", T::Integer, "30", 0, 0, R::Kept,
     "dias que uma linha enviada fica com CleanMode=2"},
    {sConfigAdd55, "Config", "Add55", T::Boolean, "1", 0, 0, R::Kept,
     "põe 55 na frente de cada número"},
    {sConfigMinDelaySec, "Config", "MinDelaySec", T::Integer, "3", 0, 0, R::Kept,
     "pausa mínima antes de cada envio, em segundos"},
    {sConfigMaxDelaySec, "Config", "MaxDelaySec", T::Integer, "10", 0, 0, R::Kept,
     "pausa máxima antes de cada envio, em segundos"},
    {sConfigMaxRetries, "Config", "MaxRetries", T::Integer, "3", 0, 0, R::Kept,
     "tentativas antes de marcar a linha como erro"},
    {sConfigPausaMs, "Config", "PausaMs", T::Integer, "0", 1, INT_MAX, R::Default,
     "pausa fixa em milissegundos no lugar de MinDelaySec..MaxDelaySec (só para testes)"},
    {sConfigHorarioInicio, "Config", "HorarioInicio", T::Text, "", 0, 0, R::Kept,
     "início da janela de envio (HH:MM)"},
    {sConfigHorarioFim, "Config", "HorarioFim", T::Text, "", 0, 0, R::Kept,
     "fim da janela de envio (HH:MM)"},
    {sConfigDiasSemana, "Config", "DiasSemana", T::Text, "", 0, 0, R::Kept,
     "dias da janela: dom, seg, ter, qua, qui, sex, sab"},
    {sConfigFusoHorario, "Config", "FusoHorario", T::Text, "", 0, 0, R::Kept,
     "fuso da janela e de ENVIAR_APOS/ENVIAR_ATE; vazio: o da máquina"},
    {sConfigMaxPorDestinoHora, "Config", "MaxPorDestinoHora", T::Integer, "0", 1, INT_MAX,
     R::Default, "mensagens a um DESTINO numa hora; 0: sem limite"},
    {sConfigMaxPorDestinoDia, "Config", "MaxPorDestinoDia", T::Integer, "0", 1, INT_MAX,
     R::Default, "mensagens a um DESTINO num dia; 0: sem limite"},
    {sConfigDuplicadaMinutos, "Config", "DuplicadaMinutos", T::Integer, "0", 1, INT_MAX,
     R::Default, "recusa a repetida de uma enviada há tantos minutos; 0: não recusa"},
    {sInstanciaNome, "Instancia", "Nome", T::Text, "", 0, 0, R::Kept,
     "nome desta instância; vazio: sozinha na tabela"},
    {sInstanciaReservaSegundos, "Instancia", "ReservaSegundos", T::Integer, "300", 1, INT_MAX,
     R::Default, "segundos até a reserva de uma instância parada valer de novo"},
    {sInstanciaIncertoSegundos, "Instancia", "IncertoSegundos", T::Integer, "86400", 1, INT_MAX,
     R::Default, "segundos até uma linha incerta ir para STATUS 3"},
    {sInstanciaLimiteDiario, "Instancia", "LimiteDiario", T::Integer, "0", 1, INT_MAX,
     R::Default, "mensagens por dia desta instância; 0: sem limite"},
    {sRespostasGuardar, "Respostas", "Guardar", T::Boolean, "0", 0, 0, R::Kept,
     "guarda as mensagens recebidas"},
    {sRespostasMidiaMaxKB, "Respostas", "MidiaMaxKB", T::Integer, "5120", 0, INT_MAX, R::Default,
     "maior mídia recebida que é guardada, em KB"},
    {sWhatsAppModo, "WhatsApp", "Modo", T::Text, "WEB", 0, 0, R::Kept,
     "WEB (conta real) ou SANDBOX (conta simulada)"},
    {sWhatsAppNavegador, "WhatsApp", "Navegador", T::Text, "", 0, 0, R::Kept,
     "executável do navegador; vazio: procura chromium, chrome, msedge"},
    {sWhatsAppEndereco, "WhatsApp", "Endereco", T::Text, "https://web.whatsapp.com/", 0, 0,
     R::Kept, "endereço do WhatsApp Web"},
    {sWhatsAppProxy, "WhatsApp", "Proxy", T::Text, "", 0, 0, R::Kept,
     "proxy do navegador (http://servidor:porta); vazio: o do ambiente"},
    {sWhatsAppPreviaDeLinks, "WhatsApp", "PreviaDeLinks", T::Boolean, "0", 0, 0, R::Kept,
     "envia a prévia dos links"},
    {sWhatsAppMarcarComoLida, "WhatsApp", "MarcarComoLida", T::Boolean, "0", 0, 0, R::Kept,
     "marca como lidas as mensagens recebidas"},
    {sWhatsAppWaJsSha256, "WhatsApp", "WaJsSha256", T::Text, "", 0, 0, R::Kept,
     "SHA-256 de um wa-js atualizado sem recompilar"},
    {sWhatsAppAnexoMaxMB, "WhatsApp", "AnexoMaxMB", T::Integer, "2048", 1, INT_MAX, R::Default,
     "maior anexo enviado, em MB"},
    {sWhatsAppSandboxNumero, "WhatsApp", "SandboxNumero", T::Text, "5511900000000", 0, 0,
     R::Kept, "número da conta simulada"},
    {sWhatsAppSandboxRecusar, "WhatsApp", "SandboxRecusar", T::Text, "", 0, 0, R::Kept,
     "números que a conta simulada recusa, separados por vírgula"},
    {sWhatsAppSandboxLeitura, "WhatsApp", "SandboxLeitura", T::Integer, "1", 0, 3600, R::Clamped,
     "segundos até a conta simulada ler o próprio QR Code"},
    {sWhatsAppSandboxEntregueMs, "WhatsApp", "SandboxEntregueMs", T::Integer, "2000", 0, 0,
     R::Kept, "milissegundos até o recibo de entregue; negativo: nunca"},
    {sWhatsAppSandboxLidaMs, "WhatsApp", "SandboxLidaMs", T::Integer, "5000", 0, 0, R::Kept,
     "milissegundos até o recibo de lida; negativo: nunca"},
    {sServicoHttpPorta, "Servico", "HttpPorta", T::Integer, "0", 0, 65535, R::Default,
     "porta do endpoint HTTP; 0: sem endpoint"},
    {sServicoHttpEndereco, "Servico", "HttpEndereco", T::Text, "127.0.0.1", 0, 0, R::Kept,
     "endereço do endpoint; fora do loopback exige HttpToken"},
    {sServicoHttpToken, "Servico", "HttpToken", T::Secret, "", 0, 0, R::Kept,
     "token do endpoint; gravado protegido; vazio: o serviço cria um"},
    {sServicoHttpTokenGerado, "Servico", "HttpTokenGerado", T::Boolean, "0", 0, 0, R::Kept,
     "o token foi criado pelo serviço"},
    {sServicoHttpHosts, "Servico", "HttpHosts", T::Text, "", 0, 0, R::Kept,
     "outros nomes a que o endpoint responde, separados por vírgula"},
    {sServicoAlertaComando, "Servico", "AlertaComando", T::Text, "", 0, 0, R::Kept,
     "programa executado a cada alerta; vazio: sem alertas"},
    {sServicoAlertaTempoLimite, "Servico", "AlertaTempoLimite", T::Integer, "30", 0, INT_MAX,
     R::Default, "segundos até o programa de alerta ser parado"},
    {sServicoAlertaSessaoPerdida, "Servico", "AlertaSessaoPerdida", T::Integer, "600", 0,
     INT_MAX, R::Default, "segundos sem WhatsApp antes do alerta"},
    {sServicoAlertaFonteIndisponivel, "Servico", "AlertaFonteIndisponivel", T::Integer, "300",
     0, INT_MAX, R::Default, "segundos sem a fonte de dados antes do alerta"},
    {sServicoAtrasoLoginMs, "Servico", "AtrasoLoginMs", T::Integer, "3000", 0, INT_MAX,
     R::Default, "milissegundos antes de pedir o login"},
    {sServicoIntervaloEnvioMs, "Servico", "IntervaloEnvioMs", T::Integer, "10000", 0, INT_MAX,
     R::Default, "milissegundos entre dois ciclos de envio (pelo menos 100)"},
    {sServicoIntervaloSondagemMs, "Servico", "IntervaloSondagemMs", T::Integer, "10000", 0,
     INT_MAX, R::Default, "milissegundos entre duas consultas da fonte parada (pelo menos 100)"},
    {sServicoEnvioPausado, "Servico", "EnvioPausado", T::Boolean, "0", 0, 0, R::Kept,
     "o envio começa pausado (gravado pela página do operador)"},
    {sJanelaEsquerda, "Janela", "Esquerda", T::Integer, "0", 0, 0, R::Kept,
     "posição da janela (gravada pela janela)"},
    {sJanelaTopo, "Janela", "Topo", T::Integer, "0", 0, 0, R::Kept,
     "posição da janela (gravada pela janela)"},
};
// A new id without a row, or a row without an id, fails to compile here. Only the count is
// compared; a swapped order is caught by SettingKey's Q_ASSERT.
static_assert(std::size(kKeys) == kSettingCount, "one row per TSettingId");

// Kept rows return v as read, and their Min and Max (0, 0) are never consulted. A value inside
// [Min, Max] also passes unchanged.
int32_t Ranged(const TSettingKey& k, int32_t v) {
  if (k.Out == R::Kept || (v >= k.Min && v <= k.Max)) return v;
  // E.g. SandboxLeitura=5000 becomes 3600 and -2 becomes 0.
  if (k.Out == R::Clamped) return std::clamp(v, k.Min, k.Max);
  // The row's default text is parsed again, and every Integer row's default is numeric. E.g.
  // PausaMs=-5 (range 1..INT_MAX) gives 0: the default itself lies outside the range and stands
  // for 'off'.
  return QByteArray(k.Default).toInt();
}

}  // namespace

// A span over the whole table in TSettingId order, for callers that walk every key.
std::span<const TSettingKey> SettingKeys() { return kKeys; }

// Direct index: Id must be below kSettingCount. The Q_ASSERT, active only in debug builds, catches
// a row out of order.
const TSettingKey& SettingKey(TSettingId Id) {
  const TSettingKey& k = kKeys[Id];
  Q_ASSERT(k.Id == Id);
  return k;
}

// Section and key names are ASCII in the table, so Latin-1 decoding is exact; defaults and
// meanings go through UTF-8.
QString SettingSection(TSettingId Id) { return QString::fromLatin1(SettingKey(Id).Section); }
QString SettingName(TSettingId Id) { return QString::fromLatin1(SettingKey(Id).Key); }
QString SettingDefault(TSettingId Id) { return QString::fromUtf8(SettingKey(Id).Default); }
// A Text row's default such as 'FB' gives 0 here. Boolean rows give 0 or 1, which ReadSettingBool
// relies on.
int32_t SettingDefaultInt(TSettingId Id) { return QByteArray(SettingKey(Id).Default).toInt(); }

// Nothing is trimmed here; callers trim where spaces matter, as SettingsFromIni does for CodePage
// and Driver_ODBC.
QString ReadSetting(const TIniFile& Ini, TSettingId Id) {
  return Ini.ReadString(SettingSection(Id), SettingName(Id), SettingDefault(Id));
}

// TIniFile supplies the default when the key is absent or not an integer, and Ranged then applies
// the row's rule. E.g. HttpPorta=70000 becomes 0, and TimeoutSec=0 becomes 30.
int32_t ReadSettingInt(const TIniFile& Ini, TSettingId Id) {
  return Ranged(SettingKey(Id), Ini.ReadInteger(SettingSection(Id), SettingName(Id),
                                                SettingDefaultInt(Id)));
}

// A Boolean takes no range; its default comes from the row's '0' or '1' text.
bool ReadSettingBool(const TIniFile& Ini, TSettingId Id) {
  return Ini.ReadBool(SettingSection(Id), SettingName(Id), SettingDefaultInt(Id) != 0);
}

// The writers store the value as given, with no range check; the rules apply only when the value
// is read back.
void WriteSetting(TIniFile& Ini, TSettingId Id, const QString& Value) {
  Ini.WriteString(SettingSection(Id), SettingName(Id), Value);
}

void WriteSettingInt(TIniFile& Ini, TSettingId Id, int32_t Value) {
  Ini.WriteInteger(SettingSection(Id), SettingName(Id), Value);
}

void WriteSettingBool(TIniFile& Ini, TSettingId Id, bool Value) {
  Ini.WriteBool(SettingSection(Id), SettingName(Id), Value);
}

// Walks the table in order and opens a new section heading whenever the section text changes. Rows
// of one section must therefore stay together, or that section would be listed twice.
QString SettingsMarkdown() {
  QString out = QStringLiteral(
      "# Chaves do Config.ini\n\n"
      "Gerado da tabela de `src/data/Model.Settings.cpp` (o teste `Documents` confere).\n"
      "Uma chave ausente vale o padrão; um número fora da faixa vale o padrão, ou o extremo\n"
      "mais próximo quando a faixa diz \"limitado\".\n");
  QString section;
  for (const TSettingKey& k : kKeys) {
    if (section != QLatin1String(k.Section)) {
      section = QString::fromLatin1(k.Section);
      out += QStringLiteral("\n## [%1]\n\n| Chave | Padrão | Faixa | Significado |\n"
                            "|---|---|---|---|\n")
                 .arg(section);
    }
    // The range column is empty for Kept rows. Otherwise it reads 'Min a Max', or '≥ Min' when Max
    // is INT_MAX; e.g. SandboxLeitura gives '0 a 3600, limitado'.
    QString range;
    if (k.Out != R::Kept)
      range = k.Max == INT_MAX ? QStringLiteral("≥ %1").arg(k.Min)
                               : QStringLiteral("%1 a %2").arg(k.Min).arg(k.Max);
    if (k.Out == R::Clamped) range += QStringLiteral(", limitado");
    // Booleans replace whatever range was built. Every Boolean row is Kept, so this only fills an
    // otherwise empty cell.
    if (k.Type == T::Boolean) range = QStringLiteral("0 ou 1");
    // A Secret with a non-empty default shows a placeholder, which keeps the build-time password
    // out of the generated text. An empty Secret default shows nothing.
    const QString def = k.Type == T::Secret && *k.Default ? QStringLiteral("(padrão do build)")
                                                          : QString::fromUtf8(k.Default);
    // An empty default leaves the cell blank rather than showing empty backticks.
    out += QStringLiteral("| `%1` | %2 | %3 | %4 |\n")
               .arg(QString::fromLatin1(k.Key), def.isEmpty() ? QString() : '`' + def + '`',
                    range, QString::fromUtf8(k.Meaning));
  }
  return out;
}

// A negative MidiaMaxKB falls back to 5120 through the table's Default rule. E.g. 100 gives 102400
// bytes, and an absent key gives 5 MB.
TRepliesSettings LoadRepliesSettings(const TIniFile& Ini) {
  TRepliesSettings s;
  s.Guardar = ReadSettingBool(Ini, sRespostasGuardar);
  // The value is widened before multiplying: MidiaMaxKB may reach INT_MAX, and the product would
  // overflow int32.
  s.MidiaMaxBytes = qint64(ReadSettingInt(Ini, sRespostasMidiaMaxKB)) * 1024;
  return s;
}

// Every group is read from the same TIniFile. An empty file gives the table's defaults, e.g.
// DriverID 'FB', Port 3050 and user 'sysdba', not the empty fields of a bare TBankConfig.
TSettings SettingsFromIni(const TIniFile& Ini) {
  TSettings s;
  TBankConfig& bank = s.Bank;
  bank.DriverID = ReadSetting(Ini, sBancoDriverID);
  bank.Server = ReadSetting(Ini, sBancoServer);
  bank.Port = ReadSettingInt(Ini, sBancoPort);
  bank.Database = ReadSetting(Ini, sBancoDatabase);
  bank.UserName = ReadSetting(Ini, sBancoUserName);
  bank.Password = ReadSetting(Ini, sBancoPassword);
  // Only CodePage and the ODBC driver name are trimmed; the other bank fields keep their spaces as
  // written.
  bank.CodePage = ReadSetting(Ini, sBancoCodePage).trimmed();
  bank.OdbcDriver = ReadSetting(Ini, sBancoDriverODBC).trimmed();

  TAppConfig& app = s.App;
  // The ordinal's low eight bits, unchecked: the batch decides what an unknown mode does.
  app.CleanMode =
      static_cast<TCleanMode>(static_cast<uint8_t>(ReadSettingInt(Ini, sConfigCleanMode)));
  // CleanDays, the two delays and MaxRetries are Kept rows, so their values pass through with no
  // range applied, whatever their sign or order.
  app.CleanDays = ReadSettingInt(Ini, sConfigCleanDays);
  app.Add55 = ReadSettingBool(Ini, sConfigAdd55);
  app.MinDelaySec = ReadSettingInt(Ini, sConfigMinDelaySec);
  app.MaxDelaySec = ReadSettingInt(Ini, sConfigMaxDelaySec);
  app.MaxRetries = ReadSettingInt(Ini, sConfigMaxRetries);

  // A TimeoutSec below 1, or not a number, falls back to 30.
  s.TimeoutSec = ReadSettingInt(Ini, sBancoTimeoutSec);
  // Megabytes are turned into bytes in 64 bits: the default 2048 gives 2147483648, one more than
  // int32 can hold.
  s.AnexoMaxBytes = qint64(ReadSettingInt(Ini, sWhatsAppAnexoMaxMB)) * 1024 * 1024;
  // Each nested group is filled by its own reader from the same Ini, using this table's rows for
  // its keys.
  s.Instance = TInstanceConfig::FromIni(Ini);
  s.Policy = TSendPolicy::FromIni(Ini);
  s.Replies = LoadRepliesSettings(Ini);
  return s;
}
