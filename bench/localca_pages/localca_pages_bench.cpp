// The local CA pages' server side over a database of 2 roots, 8
// intermediates, 10,000 issued certificates (5,000 of them under one
// intermediate) and 1,000 imported certificates of a CA the server does not
// know: for GET /ca the time of its data (the linking pass of imported
// certificates included) and of its rendering, its bytes and statements;
// the same for GET /ca/{id} of the intermediate with 5,000 certificates;
// the certificate list's data over the same database in the same run, as
// the pages bench measures it; and the statements of the tree over a
// tenth of the rows, which must not differ; and a bulk import of 100
// certificates of a known intermediate into a store that holds 10,000
// certificates of local CAs, beside the same import into a store that holds
// none; and the CA page of an intermediate whose revocation list holds
// 10,000 revoked entries of 5,000 distinct certificates: the time and
// statements of its list panel's data (beside those of a list a tenth as
// long, which must not differ), of the page's whole data and of the page,
// with the register read that signing the same CA's list does as anchor.
// Prints "figure NAME: VALUE UNIT"
// and "ratio NAME: VALUE" lines; a ratio below 1 meets its goal.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "crlserver/service.h"
#include "crypto/cipher.h"
#include "html/writer.h"
#include "httpd/exchange_testing.h"
#include "httpd/router.h"
#include "httpd/values.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "localca/keys.h"
#include "store/local_ca_repo.h"
#include "store/repos.h"
#include "store/store_testing.h"
#include "web/ca/ca_testing.h"
#include "web/certs/certpages_testing.h"
#include "web/server.h"
#include "web/views/localca_pages.h"
#include "../bench_db.h"
#include "../render_median.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane {
namespace {

using bench::MedianMillis;
using bench::Must;

class countingSink final : public html::Sink {
 public:
  Result<void> Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

struct store_ {
  std::string Big;  // the intermediate with half of the certificates
};

// The CAs through the certificate functions, the certificates by SQL: n
// issued ones spread over the intermediates, half under the first, and m
// imported ones of a stranger CA.
store_ Fill(store::DB& db, const base::Context& ctx, const store::LocalCARepo& cas, const crypto::Cipher& cipher,
            int n, int m) {
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  const base::Clock& clock = base::RealClock::Get();
  store_ out;
  std::vector<std::string> subs;
  for (int r = 0; r < 2; r++) {
    auto root = localca::NewRoot(clock, {.Name = fmt::format("Bench Root {}", r), .Years = 10, .KeyType = "ec256",
                                         .Domains = {"bench.example"}});
    Must(root.has_value(), "root");
    store::LocalCA root_ca{.Name = fmt::format("Bench Root {}", r), .KeyType = "ec256", .CertificatePEM = root->CertPEM,
                           .KeyEnc = cipher.Encrypt(root->KeyPEM.View()).value(),
                           .NotAfter = ossl::NotAfter(*root->Cert)};
    Must(cas.Create(ctx, root_ca).has_value(), "store root");
    auto root_key = localca::ParseKey(root->KeyPEM.View());
    Must(root_key.has_value(), "root key");
    for (int i = 0; i < 4; i++) {
      auto sub = localca::NewIntermediate(clock, *root->Cert, **root_key,
                                          {.Name = fmt::format("Bench TLS {}-{}", r, i), .Purpose = "tls-server",
                                           .Years = 5, .KeyType = "ec256"});
      Must(sub.has_value(), "intermediate");
      store::LocalCA sub_ca{.Name = fmt::format("Bench TLS {}-{}", r, i), .ParentID = root_ca.ID,
                            .Purpose = "tls-server", .KeyType = "ec256", .CertificatePEM = sub->CertPEM,
                            .ChainPEM = root->CertPEM, .KeyEnc = cipher.Encrypt(sub->KeyPEM.View()).value(),
                            .NotAfter = ossl::NotAfter(*sub->Cert)};
      Must(cas.Create(ctx, sub_ca).has_value(), "store intermediate");
      subs.push_back(sub_ca.ID);
    }
  }
  out.Big = subs.front();
  auto stranger = localca::NewRoot(clock, {.Name = "Stranger", .Years = 2, .KeyType = "ec256"});
  Must(stranger.has_value(), "stranger");
  auto conn = db.Begin(ctx);
  Must(conn.has_value(), "begin");
  for (int i = 0; i < n; i++) {
    const std::string& ca = i % 2 == 0 ? subs[0] : subs[1 + (i / 2) % 7];
    Must(conn->Exec("INSERT INTO certificates (id, common_name, sans, status, key_type, source, local_ca_id, "
                    "created_at, updated_at, not_after, certificate_pem) VALUES (?, ?, ?, 'active', 'ec256', "
                    "'internal', ?, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2027-01-01T00:00:00Z', 'x')",
                    fmt::format("issued{:06d}", i), fmt::format("host-{:05d}.bench.example", i),
                    fmt::format("www.host-{:05d}.bench.example", i), ca)
             .has_value(),
         "issued");
  }
  for (int i = 0; i < m; i++) {
    Must(conn->Exec("INSERT INTO certificates (id, common_name, status, key_type, source, created_at, updated_at, "
                    "not_after, certificate_pem) VALUES (?, ?, 'active', 'ec256', 'imported', "
                    "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2027-01-01T00:00:00Z', ?)",
                    fmt::format("foreign{:05d}", i), fmt::format("foreign-{:05d}.example", i), stranger->CertPEM)
             .has_value(),
         "imported");
  }
  Must(conn->Commit().has_value(), "commit");
  return out;
}

// A server over repos with its local CA.
std::unique_ptr<web::Server> NewCAServer(store::Repos& repos, crypto::Cipher& cipher, localca::Issuer& issuer) {
  web::ServerOptions o;
  o.UseRepos(repos);
  o.cipher = &cipher;
  o.localCA = &issuer;
  o.localCAs = &repos.localCAs;
  return web::NewServer(std::move(o));
}

// A root "<prefix> Root" and its TLS server intermediate "<prefix> TLS",
// with their keys.
struct madePair {
  localca::Issued Root;
  localca::Issued Sub;
  ossl::PKeyPtr SubKey;
};

madePair MakeRootAndIntermediate(const base::Clock& clock, const std::string& prefix) {
  auto root = localca::NewRoot(clock, {.Name = prefix + " Root", .Years = 10, .KeyType = "ec256"});
  Must(root.has_value(), "root");
  auto root_key = localca::ParseKey(root->KeyPEM.View());
  Must(root_key.has_value(), "root key");
  auto sub = localca::NewIntermediate(clock, *root->Cert, **root_key,
                                      {.Name = prefix + " TLS", .Purpose = "tls-server", .Years = 5, .KeyType = "ec256"});
  Must(sub.has_value(), "intermediate");
  auto sub_key = localca::ParseKey(sub->KeyPEM.View());
  Must(sub_key.has_value(), "intermediate key");
  return madePair{.Root = std::move(*root), .Sub = std::move(*sub), .SubKey = std::move(*sub_key)};
}

// The page of a TLS intermediate that revoked entries issuances of
// distinct certificates (as many per certificate, renewed each time, the
// newest one its current material), served by a revocation-list service.
struct crlFigures {
  double Info = 0;        // caCRLInfo
  double Data = 0;        // the page's reads: the CA list and caCRLInfo
  double Page = 0;        // the handler: data and rendering
  double Anchor = 0;      // the register read of SignCRL
  std::size_t InfoStatements = 0;
  std::size_t Rows = 0;
};

crlFigures CRLPage(const base::Context& ctx, const char* name, int entries, int distinct, int runs) {
  auto dir = bench::TempDir(name);
  auto db = bench::MigratedDB(ctx, dir.Path() / "quorvane.db");
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  crypto::Cipher cipher = store::testing::TestCipher();
  store::Repos repos(db, &cipher);
  const base::Clock& clock = base::RealClock::Get();
  madePair pair = MakeRootAndIntermediate(clock, "CRL");
  const localca::Issued* root = &pair.Root;
  const localca::Issued* sub = &pair.Sub;
  const EVP_PKEY& sub_key = *pair.SubKey;
  store::LocalCA root_ca{.Name = "CRL Root", .KeyType = "ec256", .CertificatePEM = root->CertPEM,
                         .KeyEnc = cipher.Encrypt(root->KeyPEM.View()).value(), .NotAfter = ossl::NotAfter(*root->Cert)};
  Must(repos.localCAs.Create(ctx, root_ca).has_value(), "store crl root");
  store::LocalCA sub_ca{.Name = "CRL TLS", .ParentID = root_ca.ID, .Purpose = "tls-server", .KeyType = "ec256",
                        .CertificatePEM = sub->CertPEM, .ChainPEM = root->CertPEM,
                        .KeyEnc = cipher.Encrypt(sub->KeyPEM.View()).value(), .NotAfter = ossl::NotAfter(*sub->Cert)};
  Must(repos.localCAs.Create(ctx, sub_ca).has_value(), "store crl intermediate");
  // Every row is parsed all the same: a few hundred distinct leaves serve
  // as the current material of all of them.
  std::vector<std::string> leaves;
  for (int i = 0; i < std::min(distinct, 200); i++) {
    auto made = localca::IssueLeaf(clock, *sub->Cert, sub_key, *root->Cert,
                                   {.CAPurpose = "tls-server", .Names = {fmt::format("l{:04d}.crl.example", i)},
                                    .Purpose = "tls-server", .Days = 90, .KeyType = "ec256"});
    Must(made.has_value(), "crl leaf");
    leaves.push_back(made->CertPEM);
  }
  auto tx = db.Begin(ctx);
  Must(tx.has_value(), "begin");
  const std::string issued = base::FormatRFC3339(clock.Now() - std::chrono::hours(24 * 30));
  const std::string revoked = base::FormatRFC3339(clock.Now() - std::chrono::hours(24));
  const std::string until = base::FormatRFC3339(clock.Now() + std::chrono::hours(24 * 60));
  for (int c = 0; c < distinct; c++) {
    std::string id = fmt::format("rev{:06d}", c);
    Must(tx->Exec("INSERT INTO certificates (id, common_name, status, key_type, source, local_ca_id, created_at, "
                  "updated_at, not_after, certificate_pem) VALUES (?, ?, 'active', 'ec256', 'internal', ?, "
                  "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', ?, ?)",
                  id, fmt::format("rev-{:06d}.crl.example", c), sub_ca.ID, until,
                  leaves[static_cast<std::size_t>(c) % leaves.size()])
             .has_value(),
         "revoked certificate");
  }
  for (int e = 0; e < entries; e++) {
    int c = e % distinct;
    Must(tx->Exec("INSERT INTO local_ca_issued (ca_id, serial, certificate_id, common_name, not_after, issued_at, "
                  "revoked_at, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  sub_ca.ID, fmt::format("{:x}", 0x100000 + e), fmt::format("rev{:06d}", c),
                  fmt::format("rev-{:06d}.crl.example", c), until, issued, revoked, e % 6)
             .has_value(),
         "register entry");
  }
  Must(tx->Commit().has_value(), "commit");

  localca::Issuer issuer(&repos.localCAs, &cipher, clock);
  auto crl = crlserver::New(crlserver::Options{.CAs = &repos.localCAs, .Issuer = &issuer, .Settings = &repos.settings});
  Must(issuer.SignCRL(ctx, sub_ca.ID).has_value(), "sign the list");
  web::ServerOptions o;
  o.UseRepos(repos);
  o.cipher = &cipher;
  o.localCA = &issuer;
  o.localCAs = &repos.localCAs;
  o.crl = crl.get();
  std::unique_ptr<web::Server> server = web::NewServer(std::move(o));
  web::CA& pages = server->localCAPages();
  store::LocalCA ca = repos.localCAs.Get(ctx, sub_ca.ID).value().value();

  crlFigures out;
  std::size_t statements = 0;
  db.TraceForTest([&](std::string_view) { statements++; });
  out.Info = MedianMillis(runs, [&] {
    statements = 0;
    auto info = pages.caCRLInfo(ctx, ca);
    Must(info.has_value() && info->Signed, "list panel data");
    out.Rows = info->Revoked.size();
  });
  out.InfoStatements = statements;
  out.Data = MedianMillis(runs, [&] {
    (void)pages.localCAs(ctx).value();
    (void)pages.caCRLInfo(ctx, ca);
  });
  base::Time now = clock.Now();
  out.Anchor = MedianMillis(runs, [&] { (void)repos.localCAs.RevokedEntries(ctx, ca.ID, now).value(); });

  auto session = repos.sessions.Create(ctx, "vera", "viewer", std::chrono::hours(1));
  Must(session.has_value(), "session");
  httpd::Router router;
  server->UIRoutes(router);
  httpd::Handler handler = [&](httpd::Request& r, httpd::Response& w) { router.Serve(r, w); };
  out.Page = MedianMillis(runs, [&] {
    httpd::TestRequest req{.Target = "/ca/" + ca.ID};
    req.Header.Set("Host", "certs.example.test");
    req.Header.Set("Cookie", "quorvane_session=" + std::string(session->Token.View()));
    auto got = httpd::ServeForTest(handler, std::move(req));
    Must(got.Status == 200 && got.Body.find("id=\"crl\"") != std::string::npos, "CA page with its list");
  });
  db.TraceForTest(nullptr);
  return out;
}

// One root and one TLS server intermediate with their keys, stored as the
// CA import would store them, and batches of 100 leaves the intermediate
// issued, one batch per import run.
struct importPKI {
  std::string SubID;
  std::vector<std::string> Batches;  // each the PEM text of 100 leaves
  std::vector<std::string> Stored;   // leaf PEMs for the rows already there
};

importPKI MakeImportPKI(const base::Context& ctx, const store::LocalCARepo& cas, const crypto::Cipher& cipher,
                        int batches, int stored) {
  const base::Clock& clock = base::RealClock::Get();
  madePair pair = MakeRootAndIntermediate(clock, "Import");
  const localca::Issued* root = &pair.Root;
  const localca::Issued* sub = &pair.Sub;
  const EVP_PKEY& sub_key = *pair.SubKey;
  store::LocalCA root_ca{.Name = "Import Root", .KeyType = "ec256", .CertificatePEM = root->CertPEM,
                         .NotAfter = ossl::NotAfter(*root->Cert), .Imported = true};
  Must(cas.Create(ctx, root_ca).has_value(), "store import root");
  store::LocalCA sub_ca{.Name = "Import TLS", .ParentID = root_ca.ID, .Purpose = "tls-server", .KeyType = "ec256",
                        .CertificatePEM = sub->CertPEM, .ChainPEM = root->CertPEM,
                        .KeyEnc = cipher.Encrypt(sub->KeyPEM.View()).value(), .NotAfter = ossl::NotAfter(*sub->Cert),
                        .Imported = true};
  Must(cas.Create(ctx, sub_ca).has_value(), "store import intermediate");
  importPKI out{.SubID = sub_ca.ID};
  int n = 0;
  auto leaf = [&] {
    auto made = localca::IssueLeaf(clock, *sub->Cert, sub_key, *root->Cert,
                                   {.CAPurpose = "tls-server", .Names = {fmt::format("l{:06d}.import.example", n++)},
                                    .Purpose = "tls-server", .Days = 90, .KeyType = "ec256"});
    Must(made.has_value(), "import leaf");
    return made->CertPEM;
  };
  for (int b = 0; b < batches; b++) {
    std::string text;
    for (int i = 0; i < 100; i++) text += leaf();
    out.Batches.push_back(std::move(text));
  }
  for (int i = 0; i < stored; i++) out.Stored.push_back(leaf());
  return out;
}

// The median time of one bulk import of 100 new certificates (and of the
// first, which reads the stored certificates cold) into a store already
// holding n certificates of the intermediate.
std::pair<double, double> BulkImportMillis(const base::Context& ctx, int n, int runs) {
  auto dir = bench::TempDir(n > 0 ? "localca-import-bench-full" : "localca-import-bench-empty");
  auto db = bench::MigratedDB(ctx, dir.Path() / "quorvane.db");
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  crypto::Cipher cipher = store::testing::TestCipher();
  store::Repos repos(db, &cipher);
  // Distinct certificates only for a few hundred rows: every row is read and
  // parsed all the same, and the distinct ones keep their own thumbprint.
  importPKI pki = MakeImportPKI(ctx, repos.localCAs, cipher, runs + 1, n > 0 ? 200 : 0);
  auto tx = db.Begin(ctx);
  Must(tx.has_value(), "begin");
  for (int i = 0; i < n; i++) {
    Must(tx->Exec("INSERT INTO certificates (id, common_name, status, key_type, source, local_ca_id, created_at, "
                  "updated_at, not_after, certificate_pem) VALUES (?, ?, 'active', 'ec256', 'imported', ?, "
                  "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2027-01-01T00:00:00Z', ?)",
                  fmt::format("held{:06d}", i), fmt::format("held-{:06d}.import.example", i), pki.SubID,
                  pki.Stored[static_cast<std::size_t>(i) % pki.Stored.size()])
           .has_value(),
         "held certificate");
  }
  Must(tx->Commit().has_value(), "commit");
  localca::Issuer issuer(&repos.localCAs, &cipher, base::RealClock::Get());
  std::unique_ptr<web::Server> server = NewCAServer(repos, cipher, issuer);
  auto session = repos.sessions.Create(ctx, "otto", "operator", std::chrono::hours(1));
  Must(session.has_value(), "session");
  httpd::Router router;
  server->UIRoutes(router);
  httpd::Handler handler = [&](httpd::Request& r, httpd::Response& w) { router.Serve(r, w); };
  std::size_t batch = 0;
  auto import = [&] {
    httpd::Values form;
    form.Add("csrf_token", session->Session.CSRFToken);
    form.Add("pem", pki.Batches[batch++]);
    httpd::TestRequest req{.Method = "POST", .Target = "/ca/certificates/import", .Body = form.Encode()};
    req.Header.Set("Host", "certs.example.test");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", "quorvane_session=" + std::string(session->Token.View()));
    auto got = httpd::ServeForTest(handler, std::move(req));
    Must(got.Status == 303 && got.Header.Get("Location") == "/ca?imported=100", "bulk import");
  };
  double first = MedianMillis(1, import);
  double warm = MedianMillis(runs, import);
  return {warm, first};
}

int Run() {
  const auto ctx = base::Context::Background();
  const int kRuns = bench::Size(7, 1);
  const int kIssued = bench::Size(10000, 400);
  const int kImported = bench::Size(1000, 40);

  auto run = [&](const char* name, int n, int m, bool measure) -> std::size_t {
    auto dir = bench::TempDir(name);
    auto db = bench::MigratedDB(ctx, dir.Path() / "quorvane.db");
    crypto::Cipher cipher = store::testing::TestCipher();
    store::Repos repos(db, &cipher);
    store_ filled = Fill(db, ctx, repos.localCAs, cipher, n, m);
    localca::Issuer issuer(&repos.localCAs, &cipher, base::RealClock::Get());
    std::unique_ptr<web::Server> server = NewCAServer(repos, cipher, issuer);
    web::CA& pages = server->localCAPages();
    web::views::User user = server->ViewUserForTest("otto", "operator", "csrf");

    std::size_t statements = 0;
    db.TraceForTest([&](std::string_view) { statements++; });
    // The first pass parses the imported certificates once.
    auto first_start = std::chrono::steady_clock::now();
    Must(pages.caTree(ctx).has_value(), "first tree");
    double first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
    web::views::LocalCAListData tree;
    double tree_data = MedianMillis(kRuns, [&] {
      statements = 0;
      tree = pages.caTree(ctx).value();
    });
    std::size_t tree_statements = statements;
    if (!measure) return tree_statements;

    countingSink sink;
    double tree_render = MedianMillis(kRuns, [&] {
      sink.bytes = 0;
      html::Writer w(sink, ctx);
      web::views::LocalCAPage(ctx, base::RealClock::Get(), user, tree)(w);
      Must(w.Finish().has_value(), "render tree");
    });
    std::size_t tree_bytes = sink.bytes;

    // The detail page through its handler, as a viewer's request.
    auto session = repos.sessions.Create(ctx, "vera", "viewer", std::chrono::hours(1));
    Must(session.has_value(), "session");
    httpd::Router router;
    server->UIRoutes(router);
    httpd::Handler handler = [&](httpd::Request& r, httpd::Response& w) { router.Serve(r, w); };
    std::size_t detail_bytes = 0;
    statements = 0;
    double detail = MedianMillis(kRuns, [&] {
      statements = 0;
      httpd::TestRequest req{.Target = "/ca/" + filled.Big};
      req.Header.Set("Host", "certs.example.test");
      req.Header.Set("Cookie", "quorvane_session=" + std::string(session->Token.View()));
      auto got = httpd::ServeForTest(handler, std::move(req));
      Must(got.Status == 200, "detail page");
      detail_bytes = got.Body.size();
    });
    std::size_t detail_statements = statements;

    web::CertPages& certs = server->certPages();
    double list_data = MedianMillis(kRuns, [&] { (void)certs.certificateGroups(ctx, certs.projectOptions(ctx)).value(); });

    fmt::print("figure localca_tree_data_time: {:.1f} ms\n", tree_data);
    fmt::print("figure localca_tree_first_data_time: {:.1f} ms\n", first);
    fmt::print("figure localca_tree_render_time: {:.1f} ms\n", tree_render);
    fmt::print("figure localca_tree_bytes: {} B\n", tree_bytes);
    fmt::print("figure localca_tree_statements: {} statements\n", tree_statements);
    fmt::print("ratio localca_tree_data_vs_goal_100ms: {:.2f}\n", tree_data / 100);
    fmt::print("figure localca_cert_list_data_time: {:.1f} ms\n", list_data);
    fmt::print("ratio localca_tree_data_vs_cert_list_data: {:.2f}\n", tree_data / list_data);
    fmt::print("figure localca_detail_time: {:.1f} ms\n", detail);
    fmt::print("figure localca_detail_bytes: {} B\n", detail_bytes);
    fmt::print("figure localca_detail_statements: {} statements\n", detail_statements);
    return tree_statements;
  };

  std::size_t large = run("localca-pages-bench", kIssued, kImported, true);
  std::size_t small = run("localca-pages-bench-small", kIssued / 10, kImported / 10, false);
  fmt::print("figure localca_tree_statements_tenth: {} statements\n", small);
  fmt::print("ratio localca_tree_statements_vs_tenth: {:.2f}\n",
             static_cast<double>(large) / static_cast<double>(std::max<std::size_t>(small, 1)));

  auto [at_10k, at_10k_first] = BulkImportMillis(ctx, kIssued, kRuns);
  auto [at_empty, at_empty_first] = BulkImportMillis(ctx, 0, kRuns);
  fmt::print("figure localca_bulk_import_100_at_10k_time: {:.1f} ms\n", at_10k);
  fmt::print("figure localca_bulk_import_100_at_10k_first_time: {:.1f} ms\n", at_10k_first);
  fmt::print("figure localca_bulk_import_100_empty_time: {:.1f} ms\n", at_empty);
  fmt::print("figure localca_bulk_import_100_empty_first_time: {:.1f} ms\n", at_empty_first);
  fmt::print("ratio localca_bulk_import_100_at_10k_vs_empty: {:.2f}\n", at_10k / at_empty);

  const int kEntries = bench::Size(10000, 400);
  const int kDistinct = bench::Size(5000, 200);
  crlFigures list = CRLPage(ctx, "localca-crl-bench", kEntries, kDistinct, kRuns);
  crlFigures tenth = CRLPage(ctx, "localca-crl-bench-tenth", kEntries / 10, kDistinct / 10, kRuns);
  Must(list.Rows == static_cast<std::size_t>(kEntries), "every entry listed");
  fmt::print("figure localca_crl_info_time: {:.1f} ms\n", list.Info);
  fmt::print("figure localca_crl_detail_data_time: {:.1f} ms\n", list.Data);
  fmt::print("figure localca_crl_detail_page_time: {:.1f} ms\n", list.Page);
  fmt::print("figure localca_crl_sign_register_read_time: {:.1f} ms\n", list.Anchor);
  fmt::print("figure localca_crl_info_statements: {} statements\n", list.InfoStatements);
  fmt::print("figure localca_crl_info_statements_tenth: {} statements\n", tenth.InfoStatements);
  fmt::print("ratio localca_crl_detail_data_vs_goal_100ms: {:.2f}\n", list.Data / 100);
  fmt::print("ratio localca_crl_info_statements_vs_tenth: {:.2f}\n",
             static_cast<double>(list.InfoStatements) / static_cast<double>(std::max<std::size_t>(tenth.InfoStatements, 1)));
  fmt::print("ratio localca_crl_info_vs_sign_register_read: {:.2f}\n", list.Info / list.Anchor);
  return 0;
}

}  // namespace
}  // namespace quorvane

int main() { return quorvane::Run(); }
