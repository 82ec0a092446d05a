/*
 * Collects dispatch counters and status for readers on any thread. Totals and cycle timestamps are
 * relaxed atomics written without the lock; daily counts, pending reasons, recent failures, source
 * and window state sit under FLock and are copied out together by Snapshot. A cycle runs as
 * CycleBegin, then Progress and PauseBegin around its steps, then CycleEnd; StalledMs reads the
 * busy mark these calls keep. Motivo stores a row's reason before MarkedError moves it into the
 * recent failures.
 */
#include "DispatchStats.h"

#include <chrono>

namespace {
int64_t WallMs() { return QDateTime::currentMSecsSinceEpoch(); }
QDateTime FromWall(int64_t ms) { return ms ? QDateTime::fromMSecsSinceEpoch(ms) : QDateTime(); }
}  // namespace

int64_t TDispatchStats::NowMs() {
  // Never 0, which marks "not busy".
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         1;
}

void TDispatchStats::CycleBegin() {
  const int64_t now = NowMs();
  FCycleStartMs.store(now, std::memory_order_relaxed);
  FBusySinceMs.store(now, std::memory_order_relaxed);
}

void TDispatchStats::CycleEnd() {
  // Exchange clears the start, so a second CycleEnd, or one without CycleBegin, adds neither a
  // cycle nor a duration.
  const int64_t start = FCycleStartMs.exchange(0, std::memory_order_relaxed);
  FBusySinceMs.store(0, std::memory_order_relaxed);
  if (!start) return;
  FCicloMsTotal.fetch_add(NowMs() - start, std::memory_order_relaxed);
  FCiclos.fetch_add(1, std::memory_order_relaxed);
}

void TDispatchStats::Progress() {
  // Refreshes only while a cycle runs; outside one the busy mark stays 0 and StalledMs keeps
  // returning 0.
  if (FCycleStartMs.load(std::memory_order_relaxed))
    FBusySinceMs.store(NowMs(), std::memory_order_relaxed);
}

void TDispatchStats::PauseBegin() { FBusySinceMs.store(0, std::memory_order_relaxed); }

void TDispatchStats::Sent() {
  FEnviadas.fetch_add(1, std::memory_order_relaxed);
  FUltimoEnvioMs.store(WallMs(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(FLock);
  // Rolling first makes the first send after midnight count as 1 for the new day instead of adding
  // to the previous one.
  RollDay();
  ++FEnviadasHoje;
}

void TDispatchStats::RollDay() {
  const QDate today = QDate::currentDate();
  if (FDia == today) return;
  FDia = today;
  FEnviadasHoje = 0;
  FErrosHoje = 0;
}

void TDispatchStats::Motivo(int ID, const QString& Motivo) {
  std::lock_guard<std::mutex> guard(FLock);
  // An ID seen again overwrites its reason instead of adding a second entry.
  for (auto& m : FMotivos)
    if (m.first == ID) {
      m.second = Motivo;
      return;
    }
  // Rows that failed once and were then sent leave their reason here: keep it bounded.
  if (FMotivos.size() >= 1000) FMotivos.erase(FMotivos.begin());
  FMotivos.emplace_back(ID, Motivo);
}

void TDispatchStats::Failed() { FFalhas.fetch_add(1, std::memory_order_relaxed); }

void TDispatchStats::MarkedError(int ID, const QString& Destino) {
  FMarcadasErro.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(FLock);
    RollDay();
    ++FErrosHoje;
    TFalha f{ID, Destino, QString(), QDateTime::currentDateTime()};
    // The reason is taken out as it is copied, so each stored reason ends up in at most one
    // failure; a row without one gets an empty Motivo.
    for (auto m = FMotivos.begin(); m != FMotivos.end(); ++m)
      if (m->first == ID) {
        f.Motivo = m->second;
        FMotivos.erase(m);
        break;
      }
    FFalhasRecentes.push_back(f);
    if (FFalhasRecentes.size() > size_t(kMaxFalhas)) FFalhasRecentes.erase(FFalhasRecentes.begin());
  }
  // Called after the lock is released, so the callback can read Snapshot without locking FLock
  // twice.
  RowDone();
  if (OnMarkedError) OnMarkedError(ID, Destino);
}

void TDispatchStats::SourceAnswered(int64_t Pendentes) {
  FPendentes.store(Pendentes, std::memory_order_relaxed);
  std::lock_guard<std::mutex> guard(FLock);
  FFonteConhecida = true;
  FFonteOk = true;
}

void TDispatchStats::SourceFailed(const QString& Error) {
  std::lock_guard<std::mutex> guard(FLock);
  FFonteConhecida = true;
  FFonteOk = false;
  FFonteErro = Error;
}

void TDispatchStats::RowDone() {
  int64_t n = FPendentes.load(std::memory_order_relaxed);
  // Decrements only while positive, so -1 (not counted yet) and 0 stay; a failed exchange reloads
  // n with the other thread's value and retries.
  while (n > 0 && !FPendentes.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

int64_t TDispatchStats::StalledMs() const {
  const int64_t since = FBusySinceMs.load(std::memory_order_relaxed);
  return since ? NowMs() - since : 0;
}

TDispatchStats::TSnapshot TDispatchStats::Snapshot() const {
  TSnapshot s;
  s.Enviadas = FEnviadas.load(std::memory_order_relaxed);
  s.Falhas = FFalhas.load(std::memory_order_relaxed);
  s.MarcadasErro = FMarcadasErro.load(std::memory_order_relaxed);
  s.Ciclos = FCiclos.load(std::memory_order_relaxed);
  s.SegundosCiclos = double(FCicloMsTotal.load(std::memory_order_relaxed)) / 1000.0;
  s.Pendentes = FPendentes.load(std::memory_order_relaxed);
  s.UltimoEnvio = FromWall(FUltimoEnvioMs.load(std::memory_order_relaxed));
  std::lock_guard<std::mutex> guard(FLock);
  s.FonteConhecida = FFonteConhecida;
  s.FonteOk = FFonteOk;
  s.FonteErro = FFonteErro;
  s.SemInstancia = FSemInstancia;
  s.JanelaConfigurada = FJanelaConfigurada;
  s.JanelaAberta = FJanelaAberta;
  s.JanelaAbre = FJanelaAbre;
  // Counts of an earlier day read as 0 even before the next Sent or MarkedError rolls them over.
  const bool today = FDia == QDate::currentDate();
  s.EnviadasHoje = today ? FEnviadasHoje : 0;
  s.ErrosHoje = today ? FErrosHoje : 0;
  // Reversed, so the newest failure comes first.
  s.UltimasFalhas.assign(FFalhasRecentes.rbegin(), FFalhasRecentes.rend());
  return s;
}

void TDispatchStats::Janela(bool Configurada, bool Aberta, const QDateTime& Abre) {
  std::lock_guard<std::mutex> guard(FLock);
  FJanelaConfigurada = Configurada;
  FJanelaAberta = Aberta;
  FJanelaAbre = Abre;
}

void TDispatchStats::Unrouted(std::vector<std::pair<QString, int64_t>> SemInstancia) {
  std::lock_guard<std::mutex> guard(FLock);
  FSemInstancia = std::move(SemInstancia);
}
