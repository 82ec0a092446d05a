#pragma once

#include <QDateTime>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// What the dispatch has done so far, for the operator's health page, metrics, status line
// and watchdog. Written by the dispatch worker (and the data source probe), read from any
// thread; the counters are plain atomics so that the send path pays next to nothing.
class TDispatchStats {
 public:
  // A row given up after its last attempt, for the operator's page.
  struct TFalha {
    int ID = 0;
    QString Destino;
    QString Motivo;
    QDateTime Quando;
  };
  static constexpr int kMaxFalhas = 50;

  struct TSnapshot {
    uint64_t Enviadas = 0;      // messages handed over
    uint64_t Falhas = 0;        // failed send attempts
    uint64_t MarcadasErro = 0;  // rows marked as error
    uint64_t Ciclos = 0;        // cycles that ran to the end
    double SegundosCiclos = 0;  // their total duration
    int64_t Pendentes = -1;     // -1: not counted yet
    bool FonteConhecida = false;
    bool FonteOk = false;
    QString FonteErro;  // last data source error (kept after it answers again)
    QDateTime UltimoEnvio;
    QDateTime UltimoErro;  // of any error line; filled by whoever writes the console
    // Pending rows routed to a name or number no running instance answers for, per
    // REMETENTE (only an instance among several counts them).
    std::vector<std::pair<QString, int64_t>> SemInstancia;
    // The send window ([Config] HorarioInicio...): only when one is set.
    bool JanelaConfigurada = false;
    bool JanelaAberta = true;
    QDateTime JanelaAbre;  // next opening while closed
    // Since midnight (local time): messages handed over, rows marked as error.
    uint64_t EnviadasHoje = 0;
    uint64_t ErrosHoje = 0;
    std::vector<TFalha> UltimasFalhas;  // newest first, at most kMaxFalhas
  };

  void CycleBegin();
  void CycleEnd();
  // The cycle moved on (a step started or ended); clears a pause.
  void Progress();
  // The cycle sleeps on purpose (the pause before a send): not a stall.
  void PauseBegin();

  void Sent();
  void Failed();
  void MarkedError(int ID, const QString& Destino);
  // The reason written to a row's MOTIVO; kept for the row's MarkedError.
  void Motivo(int ID, const QString& Motivo);

  void SourceAnswered(int64_t Pendentes);
  void SourceFailed(const QString& Error);
  void Unrouted(std::vector<std::pair<QString, int64_t>> SemInstancia);
  void Janela(bool Configurada, bool Aberta, const QDateTime& Abre);
  // One row fewer waiting (sent and recorded, or given up).
  void RowDone();

  // Milliseconds since the running cycle last moved, outside its pauses; 0 when no cycle
  // runs or it is pausing.
  int64_t StalledMs() const;
  TSnapshot Snapshot() const;

  // A row was marked as error (ID, recipient as written in the row); dispatch worker.
  std::function<void(int ID, const QString& Destino)> OnMarkedError;

 private:
  static int64_t NowMs();

  std::atomic<uint64_t> FEnviadas{0};
  std::atomic<uint64_t> FFalhas{0};
  std::atomic<uint64_t> FMarcadasErro{0};
  std::atomic<uint64_t> FCiclos{0};
  std::atomic<int64_t> FCicloMsTotal{0};
  std::atomic<int64_t> FPendentes{-1};
  std::atomic<int64_t> FCycleStartMs{0};
  std::atomic<int64_t> FBusySinceMs{0};  // 0: idle or pausing
  std::atomic<int64_t> FUltimoEnvioMs{0};
  mutable std::mutex FLock;  // guards the data source fields
  bool FFonteConhecida = false;
  bool FFonteOk = false;
  QString FFonteErro;
  std::vector<std::pair<QString, int64_t>> FSemInstancia;
  bool FJanelaConfigurada = false;
  bool FJanelaAberta = true;
  QDateTime FJanelaAbre;
  // Guarded by FLock: the counts of FDia, the reasons of rows not given up yet.
  void RollDay();
  QDate FDia;
  uint64_t FEnviadasHoje = 0;
  uint64_t FErrosHoje = 0;
  std::vector<std::pair<int, QString>> FMotivos;
  std::vector<TFalha> FFalhasRecentes;  // oldest first
};
