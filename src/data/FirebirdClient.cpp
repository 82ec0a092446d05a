/*
 * Loads the Firebird client library at run time and turns each failed load into an EKpError that
 * tells the operator which client library to install or copy.
 */
#include "FirebirdClient.h"

#include "Errors.h"
#include "platform/Platform.Library.h"

void RequireFirebirdClient() {
  switch (platform::LoadClientLibrary("fbclient.dll")) {
    case platform::TClientLibrary::Found:
      return;
    case platform::TClientLibrary::WrongBitness:
      throw EKpError(QStringLiteral(
          "O cliente do Firebird (fbclient.dll) encontrado é de 32 bits e o programa é de 64 "
          "bits: instale o cliente Firebird de 64 bits (instalador do Firebird, opção "
          "\"Client\") ou copie o fbclient.dll de 64 bits para a pasta do programa."));
    case platform::TClientLibrary::Invalid:
      throw EKpError(QStringLiteral(
          "O cliente do Firebird (fbclient.dll) encontrado não pôde ser carregado (arquivo "
          "danificado ou de outro sistema): reinstale o cliente Firebird de 64 bits."));
    case platform::TClientLibrary::Missing:
      // Missing leaves the switch and reaches the throw below, as does any outcome the switch does
      // not return or throw on.
      break;
  }
  throw EKpError(QStringLiteral(
      "O cliente do Firebird (fbclient.dll) não foi encontrado: instale o Firebird 64 bits "
      "(basta a opção \"Client\" do instalador) ou copie o fbclient.dll de 64 bits, com o "
      "seu msvcr/vcruntime, para a pasta do programa."));
}
