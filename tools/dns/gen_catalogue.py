#!/usr/bin/env python3
"""Writes internal/dns/catalogue_table.cpp, the compiled-in DNS provider table.

Inputs: the provider data file (code, name, url, since, kind, variable,
description; one line per variable), names.tsv (our display names) and
labels.tsv (our labels where the one derived from the variable name is not
clear enough). The data file's descriptions are only mined for stated
defaults; every label is ours.

    tools/dns/gen_catalogue.py DATA.tsv > internal/dns/catalogue_table.cpp
    tools/dns/gen_catalogue.py DATA.tsv --labels   # review the labels
"""
import csv
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

SECRET_WORDS = ("KEY", "SECRET", "TOKEN", "PASS", "CREDENTIAL")

# The providers the certificate form offers first, with their fields exactly
# as the form shows them: required fields with labels, then the standard
# timing fields (None: the provider has no such field; "" : no default
# stated), then further optional fields.
ROUTE53_FILE_NOTE = " (the variant with the ending _FILE is not supported)"
ROUTE53_KEY_NOTE = " (the variant with the ending _FILE is not supported: use AWS_SHARED_CREDENTIALS_FILE instead)"
FIRST = {
    "hetzner": ([("HETZNER_API_TOKEN", "API token")],
                "HETZNER", (2, 60, 120, 30), []),
    "cloudflare": ([("CF_API_EMAIL", "Account email"),
                    ("CF_API_KEY", "API key"),
                    ("CF_DNS_API_TOKEN", "API token with DNS:Edit permission (since v3.1.0)"),
                    ("CF_ZONE_API_TOKEN", "API token with Zone:Read permission (since v3.1.0)"),
                    ("CLOUDFLARE_EMAIL", "Alias to CF_API_EMAIL"),
                    ("CLOUDFLARE_API_KEY", "Alias to CF_API_KEY"),
                    ("CLOUDFLARE_DNS_API_TOKEN", "Alias to CF_DNS_API_TOKEN"),
                    ("CLOUDFLARE_ZONE_API_TOKEN", "Alias to CF_ZONE_API_TOKEN")],
                   "CLOUDFLARE", (2, 120, 120, ""),
                   [("CLOUDFLARE_BASE_URL", "API base address (Default: https://api.cloudflare.com/client/v4)")]),
    "route53": ([("AWS_ACCESS_KEY_ID", "Managed by the AWS client. Access key ID" + ROUTE53_KEY_NOTE),
                 ("AWS_SECRET_ACCESS_KEY", "Managed by the AWS client. Secret access key" + ROUTE53_KEY_NOTE),
                 ("AWS_REGION", "Managed by the AWS client" + ROUTE53_FILE_NOTE),
                 ("AWS_HOSTED_ZONE_ID", "Override the hosted zone ID."),
                 ("AWS_PROFILE", "Managed by the AWS client" + ROUTE53_FILE_NOTE),
                 ("AWS_SDK_LOAD_CONFIG", "Managed by the AWS client. Retrieve the region from the CLI config file" + ROUTE53_FILE_NOTE),
                 ("AWS_ASSUME_ROLE_ARN", "Managed by the AWS Role ARN" + ROUTE53_FILE_NOTE),
                 ("AWS_EXTERNAL_ID", "Managed by STS AssumeRole API operation" + ROUTE53_FILE_NOTE),
                 ("AWS_WAIT_FOR_RECORD_SETS_CHANGED", "Wait for changes to be INSYNC (it can be unstable)")],
                "AWS", (4, 120, 10, None),
                [("AWS_PRIVATE_ZONE", "Use private hosted zones only, when true (Default: public zones only)"),
                 ("AWS_SHARED_CREDENTIALS_FILE", "Shared credentials file of the AWS client"),
                 ("AWS_MAX_RETRIES", "How often a failed API request is retried")]),
    "azuredns": ([("AZURE_CLIENT_ID", "Client ID"),
                  ("AZURE_CLIENT_SECRET", "Client secret"),
                  ("AZURE_TENANT_ID", "Tenant ID"),
                  ("AZURE_CLIENT_CERTIFICATE_PATH", "Client certificate path")],
                 "AZURE", (2, 120, 60, None),
                 [("AZURE_ENVIRONMENT", "Azure cloud: public, usgovernment or china"),
                  ("AZURE_SUBSCRIPTION_ID", "Subscription ID of the DNS zone"),
                  ("AZURE_RESOURCE_GROUP", "Resource group of the DNS zone"),
                  ("AZURE_SERVICEDISCOVERY_FILTER", "Kusto condition that narrows the search for the zone"),
                  ("AZURE_PRIVATE_ZONE", "Use Azure Private DNS zones instead of public ones, when true"),
                  ("AZURE_ZONE_NAME", "Zone that receives the TXT record"),
                  ("AZURE_AUTH_METHOD", "Authentication method"),
                  ("AZURE_AUTH_MSI_TIMEOUT", "How long to wait for the managed identity")]),
    "gcloud": ([("GCE_PROJECT", "Project name (by default, the project name is auto-detected by using the metadata service)"),
                ("GCE_SERVICE_ACCOUNT_FILE", "Account file path"),
                ("GCE_SERVICE_ACCOUNT", "Account")],
               "GCE", (5, 180, 120, None),
               [("GCE_ALLOW_PRIVATE_ZONE", "Also use private zones, when true; only a private ACME CA can check them (Default: false)"),
                ("GCE_ZONE_ID", "Managed zone to use, instead of finding it"),
                ("GCE_IMPERSONATE_SERVICE_ACCOUNT", "E-mail address of a service account to act as")]),
    "digitalocean": ([("DO_AUTH_TOKEN", "Authentication token")],
                     "DO", (5, 60, 30, 30),
                     [("DO_API_URL", "API base address (Default: https://api.digitalocean.com)")]),
    "desec": ([("DESEC_TOKEN", "Domain token")], "DESEC", (4, 120, 3600, 30), []),
    "inwx": ([("INWX_USERNAME", "Username"), ("INWX_PASSWORD", "Password")],
             "INWX", (2, 360, 300, None),
             [("INWX_SHARED_SECRET", "Shared secret of the two-factor authentication"),
              ("INWX_SANDBOX", "Use the test system, when true")]),
    "netcup": ([("NETCUP_CUSTOMER_NUMBER", "Customer number"),
                ("NETCUP_API_KEY", "API key"),
                ("NETCUP_API_PASSWORD", "API password")],
               "NETCUP", (30, 900, None, 10), []),
    "godaddy": ([("GODADDY_API_KEY", "API key"), ("GODADDY_API_SECRET", "API secret")],
                "GODADDY", (2, 120, 600, 30), []),
    "ionos": ([("IONOS_API_KEY", "API key in the form <prefix>.<secret>, see https://developer.hosting.ionos.com/docs/getstarted")],
              "IONOS", (2, 900, 300, 30), []),
    "ovh": ([("OVH_ENDPOINT", "Endpoint URL (ovh-eu or ovh-ca)"),
             ("OVH_APPLICATION_KEY", "Application key (Application Key authentication)"),
             ("OVH_APPLICATION_SECRET", "Application secret (Application Key authentication)"),
             ("OVH_CONSUMER_KEY", "Consumer key (Application Key authentication)"),
             ("OVH_CLIENT_ID", "Client ID (OAuth2)"),
             ("OVH_CLIENT_SECRET", "Client secret (OAuth2)"),
             ("OVH_ACCESS_TOKEN", "Access token")],
            "OVH", (2, 60, 120, 180), []),
    "namecheap": ([("NAMECHEAP_API_USER", "API user"), ("NAMECHEAP_API_KEY", "API key")],
                  "NAMECHEAP", (15, 3600, 120, 60),
                  [("NAMECHEAP_SANDBOX", "Use the sandbox, when true")]),
    "vultr": ([("VULTR_API_KEY", "API key")], "VULTR", (2, 60, 120, 30), []),
    "linode": ([("LINODE_TOKEN", "API token")], "LINODE", (15, 120, 300, 30), []),
    "scaleway": ([("SCW_SECRET_KEY", "Secret key"), ("SCW_PROJECT_ID", "Project to use (optional)")],
                 "SCW", (10, 120, 60, 30),
                 [("SCW_ACCESS_KEY", "Access key")]),
}

TIMING = (
    ("_POLLING_INTERVAL", "Time between DNS propagation check in seconds"),
    ("_PROPAGATION_TIMEOUT", "Maximum waiting time for DNS propagation in seconds"),
    ("_TTL", "The TTL of the TXT record used for the DNS challenge in seconds"),
    ("_HTTP_TIMEOUT", "API request timeout in seconds"),
)

# Providers that take no variables at all: the program or the person does
# the work.
NO_FIELDS = {"exec", "manual"}
# Providers whose every variable is optional.
ALL_OPTIONAL = {"rfc2136", "hyperone"}

# Defaults stated wrongly in the data, as the integration really has them.
DEFAULT_FIXES = {
    ("hyperone", "HYPERONE_PROPAGATION_TIMEOUT"): "60",
    ("hyperone", "HYPERONE_POLLING_INTERVAL"): "2",
}

WORDS = {
    "API": "API", "URL": "URL", "ID": "ID", "IDS": "IDs", "DNS": "DNS", "TTL": "TTL", "TSIG": "TSIG",
    "IP": "IP", "HTTP": "HTTP", "HTTPS": "HTTPS", "OAUTH": "OAuth", "SSL": "SSL", "TLS": "TLS",
    "OTP": "OTP", "TOTP": "TOTP", "CA": "CA", "ARN": "ARN", "RAM": "RAM", "OCID": "OCID",
    "GSS": "GSS", "CIDR": "CIDR", "JSON": "JSON", "MSI": "MSI", "DDNS": "DDNS", "TXT": "TXT",
    "SDK": "SDK", "IAM": "IAM", "WAPI": "WAPI", "UUID": "UUID", "EMAIL": "e-mail", "USERNAME": "username",
    "HMAC": "HMAC", "ACME": "ACME", "STS": "STS", "OIDC": "OIDC", "PEM": "PEM", "CLI": "CLI",
}


def words_of(suffix):
    out = []
    for i, w in enumerate(suffix.split("_")):
        if w.upper() in WORDS:
            out.append(WORDS[w.upper()])
        else:
            out.append(w.lower())
    text = " ".join(out)
    return text[:1].upper() + text[1:]


def stated_default(description):
    m = re.search(r"\((?:Default|default|by default): ?([^)]*)\)", description)
    if m:
        return m.group(1).strip().rstrip(".")
    return None


def read_tsv(path):
    with open(path, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    header, rows = rows[0], rows[1:]
    want = ["code", "name", "url", "since", "kind", "env_var", "description"]
    if header != want:
        sys.exit("unexpected header: %r" % header)
    return rows


def read_pairs(name):
    out = {}
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            out[tuple(parts[:-1]) if len(parts) > 2 else parts[0]] = parts[-1]
    return out


def since_of(text):
    if not re.fullmatch(r"v\d+(\.\d+){0,2}", text):
        sys.exit("bad release %r" % text)
    parts = text[1:].split(".")
    parts += ["0"] * (3 - len(parts))
    return "v" + ".".join(parts)


def timing_label(var, description, code):
    for suffix, text in TIMING:
        if var.endswith(suffix):
            d = DEFAULT_FIXES.get((code, var), stated_default(description))
            return text + (" (Default: %s)" % d if d else "")
    return None


def common_prefix(names):
    """The longest run of leading "_"-words all of names share, as "ALL_INKL"."""
    split = [n.split("_") for n in names]
    out = []
    for words in zip(*split):
        if len(set(words)) != 1:
            break
        out.append(words[0])
    return "_".join(out)


def derived_label(var, description, code, prefix):
    t = timing_label(var, description, code)
    if t is not None:
        return t
    if var.endswith("_SEQUENCE_INTERVAL"):
        d = stated_default(description)
        return "Time between sequential requests in seconds" + (" (Default: %s)" % d if d else "")
    if var.endswith("_DNS_TIMEOUT"):
        d = stated_default(description)
        return "DNS request timeout in seconds" + (" (Default: %s)" % d if d else "")
    if prefix and var.startswith(prefix + "_"):
        rest = var[len(prefix) + 1:]
    else:
        rest = var.partition("_")[2] or var
    label = words_of(rest)
    d = stated_default(description)
    if d and "(Default" not in label:
        label += " (Default: %s)" % d
    return label


def build(rows, names, labels):
    providers = {}
    for code, name, url, since, kind, var, desc in rows:
        # Relative links point into someone else's documentation: no site.
        site = url if re.match(r"https?://", url) else ""
        p = providers.setdefault(code, {"url": site, "since": since_of(since), "vars": []})
        # Some rows name a mechanism ("Application Default Credentials")
        # rather than a variable; they are no fields.
        if re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", var):
            p["vars"].append((kind, var, desc))
    if sorted(providers) != sorted(names):
        sys.exit("names.tsv and the data disagree on the provider codes")
    out = []
    for code in sorted(providers):
        p = providers[code]
        fields = []
        if code in FIRST:
            required, prefix, timing, further = FIRST[code]
            data_required = [v for k, v, _ in p["vars"] if k == "credential"]
            if data_required != [v for v, _ in required]:
                sys.exit("%s: required fields differ from the data: %r" % (code, data_required))
            for var, label in required:
                fields.append((var, label, True))
            present = {v for _, v, _ in p["vars"]}
            for (suffix, text), d in zip(TIMING, timing):
                if d is None:
                    continue
                var = prefix + suffix
                if var not in present:
                    sys.exit("%s: %s is not in the data" % (code, var))
                fields.append((var, text + (" (Default: %d)" % d if d != "" else ""), False))
            for var, label in further:
                if var not in present:
                    sys.exit("%s: %s is not in the data" % (code, var))
                fields.append((var, label, False))
            extra = present - {f[0] for f in fields}
            if extra:
                sys.exit("%s: fields in the data but not in the table: %r" % (code, sorted(extra)))
            order = {v: i for i, (_, v, _) in enumerate(p["vars"])}
            opt = sorted([f for f in fields if not f[2]], key=lambda f: order[f[0]])
            fields = [f for f in fields if f[2]] + opt
        elif code not in NO_FIELDS:
            prefix = common_prefix([v for _, v, _ in p["vars"]])
            for kind, var, desc in p["vars"]:
                req = kind == "credential" and code not in ALL_OPTIONAL
                label = labels.get((code, var)) or derived_label(var, desc, code, prefix)
                fields.append((var, label, req))
            fields = [f for f in fields if f[2]] + [f for f in fields if not f[2]]
        out.append((code, names[code], p["url"], p["since"], fields))
    unused = {k for k in labels if k[0] not in providers or k[1] not in {v for _, v, _ in providers[k[0]]["vars"]}}
    if unused:
        sys.exit("labels.tsv names unknown fields: %r" % sorted(unused))
    return out


def secret(var, required):
    return required and any(w in var for w in SECRET_WORDS)


def cpp_string(s):
    out = '"'
    for ch in s:
        if ch in '"\\':
            out += "\\" + ch
        elif ch == "?":
            out += "\\?"  # no trigraphs
        elif ord(ch) < 0x20:
            out += "\\x%02x" % ord(ch)
        else:
            out += ch
    return out + '"'


def emit(providers):
    lines = [
        "// Generated by tools/dns/gen_catalogue.py; edit the generator's inputs, not this file.",
        "",
        '#include "dns/catalogue_internal.h"',
        "",
        "namespace quorvane::dns::internal {",
        "",
        "const FieldRow kFieldRows[] = {",
    ]
    index = 0
    prows = []
    for code, name, url, since, fields in providers:
        prows.append((code, name, url, since, index, len(fields)))
        for var, label, req in fields:
            lines.append("    {%s, %s, %s, %s}," % (cpp_string(var), cpp_string(label), "true" if req else "false",
                                                 "true" if secret(var, req) else "false"))
            index += 1
    lines += [
        "};",
        "",
        "const ProviderRow kProviderRows[] = {",
    ]
    for code, name, url, since, first, count in prows:
        lines.append("    {%s, %s, %s, %s, %d, %d}," % (cpp_string(code), cpp_string(name), cpp_string(url),
                                                   cpp_string(since), first, count))
    lines += [
        "};",
        "",
        "const std::span<const FieldRow> kFields(kFieldRows);",
        "const std::span<const ProviderRow> kProviders(kProviderRows);",
        "",
        "}  // namespace quorvane::dns::internal",
        "",
    ]
    return "\n".join(lines)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rows = read_tsv(sys.argv[1])
    names = read_pairs("names.tsv")
    labels = read_pairs("labels.tsv")
    providers = build(rows, names, labels)
    if len(sys.argv) > 2 and sys.argv[2] == "--labels":
        for code, _, _, _, fields in providers:
            for var, label, req in fields:
                print("%s\t%s\t%s\t%s" % (code, var, "R" if req else "-", label))
        return
    sys.stdout.write(emit(providers))


if __name__ == "__main__":
    main()
