/*
 * Registers the import operations by name: ImportCA and ImportCerts in the control table,
 * CreateImportKey in the operator table.
 */
#include "signer/import/import_ops.h"

#include "signer/import/create_import_key.h"
#include "signer/import/import_ca.h"
#include "signer/import/import_certs.h"

namespace korvel::signer {

// The handlers hold s by reference, so the Service must outlive both tables. An entry already
// under one of these names is replaced.
void AddImportOps(Service& s, OpTable& control, OpTable& oper) {
  control.insert_or_assign("ImportCA", typed([&s](const Context& ctx, const ImportCAReq& req) {
                             return ImportCA(s, ctx, req);
                           }));
  control.insert_or_assign("ImportCerts",
                           typed([&s](const Context& ctx, const ImportCertsReq& req) {
                             return ImportCerts(s, ctx, req);
                           }));
  oper.insert_or_assign("CreateImportKey", typed([&s](const Context& ctx, const ImportKeyReq& req) {
                          return CreateImportKey(s, ctx, req);
                        }));
}

}  // namespace korvel::signer
