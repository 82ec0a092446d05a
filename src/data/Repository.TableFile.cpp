/*
 * Adapts one INTEGRACAO table file, in dBase or Paradox form, to the message-source interface.
 * OpenTableFileStore upper-cases the driver code, locates the file in the folder in any letter
 * case, and wraps the matching TTableFormat in TTableFileStoreImpl. Reads go through ReadAll and
 * are filtered in memory. Each status operation builds a TEdit and applies it through
 * TTableFormat::Change to every row with the given ID. Reply recording always raises, and the
 * creation functions refuse to replace a table that is already there.
 */
#include "Repository.TableFile.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "Errors.h"
#include "Model.BankConfig.h"
#include "TableFile.Common.h"

using namespace tablefile;

namespace {

const QString kDbfName = QStringLiteral("INTEGRACAO.dbf");
const QString kParadoxName = QStringLiteral("INTEGRACAO.db");

// The repository operations over either table format. Holds nothing but the path: the
// file is opened and locked anew by every call.
class TTableFileStoreImpl final : public TTableFileStore {
 public:
  TTableFileStoreImpl(const QString& Path, std::unique_ptr<TTableFormat> Table)
      : TTableFileStore(Path), FTable(std::move(Table)) {}
  using TTableFileStore::GetPendentes;

  // Keeps rows with Status 0 and Tentativas below MaxTentativas. With MaxTentativas 3, a row at 2
  // attempts is returned and one at 3 is skipped. A MaxTentativas of 0 or less returns nothing.
  std::vector<TMessageModel> GetPendentes(int MaxTentativas) override {
    std::vector<TRecord> rows = FTable->ReadAll();
    std::vector<TMessageModel> result;
    for (const TRecord& r : rows) {
      if (r.Status != 0 || r.Tentativas >= MaxTentativas) continue;
      TMessageModel m = TMessageModel::Empty();
      m.ID = r.ID;
      m.Destino = r.Destino;
      m.Texto = r.Texto;
      m.NomeArquivo = r.NomeArq;  // the table carries no attachment bytes
      m.Status = static_cast<TMessageStatus>(r.Status);
      m.DataProcessado = r.DtProc;
      m.HoraProcessado = r.HrProc;
      m.Tentativas = r.Tentativas;
      result.push_back(std::move(m));
    }
    // Orders by ascending ID whatever the physical row order is. Because the sort is stable, rows
    // that share an ID keep their file order.
    std::stable_sort(result.begin(), result.end(),
                     [](const TMessageModel& a, const TMessageModel& b) { return a.ID < b.ID; });
    return result;
  }

  // The given text and timestamp are ignored, and date and time come from the local clock at the
  // call. Status 1 is the only status LimparAntigos removes.
  void MarcarProcessado(int ID, const QString&, const QDateTime&) override {
    TEdit e;
    e.Status = 1;
    e.DtProc = QDate::currentDate();
    e.HrProc = QTime::currentTime();
    ChangeId(ID, e);
  }

  // Status 2 takes the row out of GetPendentes, which skips any nonzero status, and keeps it out
  // of LimparAntigos, which deletes only status 1.
  void MarcarErro(int ID) override {
    TEdit e;
    e.Status = 2;
    ChangeId(ID, e);
  }

  void IncrementarTentativas(int ID) override {
    TEdit e;
    e.IncTentativas = true;
    ChangeId(ID, e);
  }

  void DevolverTentativa(int ID) override {
    TEdit e;
    e.DecTentativas = true;
    ChangeId(ID, e);
  }

  void Deletar(int ID) override {
    TEdit e;
    e.Apagar = true;
    ChangeId(ID, e);
  }

  void LimparAntigos(int DiasRetencao) override {
    // With today the 10th and DiasRetencao 7, corte is the 3rd. A processed row dated the 2nd is
    // deleted, and one dated the 3rd is kept. Rows without a valid DtProc are never deleted.
    const QDate corte = QDate::currentDate().addDays(-static_cast<qint64>(DiasRetencao));
    FTable->Change([corte](const TRecord& r) -> std::optional<TEdit> {
      if (r.Status != 1 || !r.DtProc.isValid() || r.DtProc >= corte) return std::nullopt;
      TEdit e;
      e.Apagar = true;
      return e;
    });
  }

 private:
  // Like "... WHERE ID = :ID": every live row with that ID, none when there is none.
  void ChangeId(int ID, const TEdit& Edit) {
    // Every row carrying that ID gets the same edit, so duplicated IDs are all changed together.
    FTable->Change([ID, Edit](const TRecord& r) -> std::optional<TEdit> {
      if (r.ID != ID) return std::nullopt;
      return Edit;
    });
  }

  std::unique_ptr<TTableFormat> FTable;
};

}  // namespace

int TTableFileStore::RecordReply(const TReply&) {
  // Raised on every call, since the table has no column for a reply.
  throw EKpError(QStringLiteral("Tabelas dBase e Paradox não guardam respostas."));
}

QString TTableFileStore::SharedRefusal() const {
  return QStringLiteral(
      "Várias instâncias ([Instancia] Nome em Config.ini) exigem um banco SQL; tabelas DBF "
      "e Paradox não têm como reservar uma linha para uma só instância.");
}

std::unique_ptr<TTableFileStore> OpenTableFileStore(const QString& DriverCode, const QString& Folder,
                                                    const QString& CodePage) {
  // Upper-casing lets "dbf" or "Paradox" select a format.
  const QString kind = UpperAscii(DriverCode);
  if (kind == QLatin1String("DBF")) {
    const QString path = RequireTableFile(Folder, kDbfName);
    return std::make_unique<TTableFileStoreImpl>(path, OpenDbfTable(path, CodePage));
  }
  if (kind == QLatin1String("PARADOX")) {
    const QString path = RequireTableFile(Folder, kParadoxName);
    return std::make_unique<TTableFileStoreImpl>(path, OpenParadoxTable(path, CodePage));
  }
  // Any other code, including an empty one, is refused here, before any file is looked for.
  throw EKpError(QStringLiteral("Tipo de tabela não suportado: %1 (use DBF ou PARADOX).").arg(DriverCode));
}

namespace {

// Never replaces a table that may hold messages, whatever the letter case of its name.
QString NewTablePath(const QString& Folder, const QString& FileName) {
  EnsureFolder(Folder);
  // FindInFolder returns an existing file under any letter case, so "integracao.DBF" blocks
  // creating "INTEGRACAO.dbf".
  const QString existing = FindInFolder(Folder, FileName);
  if (QFileInfo::exists(existing))
    throw EKpError(QStringLiteral("A tabela %1 já existe na pasta %2; ela não será substituída.")
                       .arg(QFileInfo(existing).fileName(), Folder));
  // A new table always gets the exact canonical name.
  return QDir(Folder).filePath(FileName);
}

}  // namespace

void CreateDbfIntegracao(const QString& Folder) { CreateDbfTable(NewTablePath(Folder, kDbfName)); }

void CreateParadoxIntegracao(const QString& Folder) { CreateParadoxTable(NewTablePath(Folder, kParadoxName)); }
