"""Test certificates for the receiver, made at test time with the openssl command.

Usable as a module (CertFactory, make_standard_set) or as a program:
    certs.py OUTDIR [--suffix .tolvex.local]
which writes the standard set into OUTDIR and a manifest.json naming each certificate.
"""

import argparse
import hashlib
import json
import os
import ssl
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

DEFAULT_SUFFIX = ".tolvex.local"
# Valid for every test run for years; the boundaries are whole seconds the tests can name.
VALID_FROM = "20200101000000Z"
VALID_UNTIL = "20400101000000Z"
VALID_FROM_UNIX = 1577836800
VALID_UNTIL_UNIX = 2208988800


@dataclass
class Cert:
    name: str
    cert: Path  # PEM of this certificate alone
    key: Path
    chain: Path  # PEM of this certificate followed by what a server sends with it

    @property
    def der(self) -> bytes:
        return ssl.PEM_cert_to_DER_cert(self.cert.read_text())

    @property
    def sha256(self) -> str:
        return hashlib.sha256(self.der).hexdigest()


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class CertFactory:
    def __init__(self, directory, suffix=DEFAULT_SUFFIX):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.suffix = suffix
        self._serial = 1

    def _key(self, name):
        key = self.dir / f"{name}.key"
        _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", str(key))
        return key

    def _issue(self, name, key, issuer, extensions, not_before, not_after):
        """Signs a certificate for `key` by `issuer` (None: self-signed) with exact dates."""
        work = self.dir / f".{name}.ca"
        (work / "new").mkdir(parents=True, exist_ok=True)
        (work / "index.txt").write_text("")
        (work / "serial").write_text(f"{self._serial:04X}\n")
        self._serial += 1
        config = work / "ca.cnf"
        config.write_text(
            "[ca]\ndefault_ca = test_ca\n"
            "[test_ca]\n"
            f"database = {work}/index.txt\nnew_certs_dir = {work}/new\n"
            f"serial = {work}/serial\ndefault_md = sha256\npolicy = any\n"
            "unique_subject = no\nemail_in_dn = no\ncopy_extensions = none\n"
            "[any]\ncommonName = supplied\n"
            "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n"
            f"CN = {name}\n"
            "[ext]\n" + "\n".join(extensions) + "\n")
        csr = work / "req.csr"
        _run("req", "-new", "-key", str(key), "-config", str(config), "-out", str(csr))
        cert = self.dir / f"{name}.pem"
        args = ["ca", "-batch", "-notext", "-config", str(config), "-in", str(csr),
                "-out", str(cert), "-startdate", not_before, "-enddate", not_after,
                "-extfile", str(config), "-extensions", "ext"]
        if issuer is None:
            args += ["-selfsign", "-keyfile", str(key)]
        else:
            args += ["-cert", str(issuer.cert), "-keyfile", str(issuer.key)]
        _run(*args)
        return cert

    def ca(self, name, issuer=None, not_before=VALID_FROM, not_after=VALID_UNTIL):
        key = self._key(name)
        cert = self._issue(name, key, issuer, [
            "basicConstraints = critical, CA:TRUE",
            "keyUsage = critical, keyCertSign, cRLSign",
            "subjectKeyIdentifier = hash",
        ], not_before, not_after)
        chain = self.dir / f"{name}.chain.pem"
        chain.write_text(cert.read_text())
        return Cert(name, cert, key, chain)

    def leaf(self, name, issuer=None, sans=(), not_before=VALID_FROM, not_after=VALID_UNTIL,
             send_with=(), is_ca=False, purpose="serverAuth"):
        """A server certificate; `sans` like "DNS:x" or "IP:127.0.0.1"; `send_with` are the
        certificates the server sends after it. `is_ca` marks it a CA that may also sign
        handshakes; `purpose` is its extended key usage."""
        key = self._key(name)
        extensions = [
            f"basicConstraints = CA:{'TRUE' if is_ca else 'FALSE'}",
            "keyUsage = critical, digitalSignature" + (", keyCertSign" if is_ca else ""),
            f"extendedKeyUsage = {purpose}",
        ]
        if sans:
            extensions.append("subjectAltName = " + ", ".join(sans))
        cert = self._issue(name, key, issuer, extensions, not_before, not_after)
        chain = self.dir / f"{name}.chain.pem"
        chain.write_text(cert.read_text() + "".join(c.cert.read_text() for c in send_with))
        return Cert(name, cert, key, chain)


def make_standard_set(directory, suffix=DEFAULT_SUFFIX):
    """The certificates the signaling tests use, by name."""
    f = CertFactory(directory, suffix)
    s = {}
    s["ca"] = f.ca("ca")
    s["other_ca"] = f.ca("other_ca")
    s["intermediate"] = f.ca("intermediate", issuer=s["ca"])
    s["intermediate2"] = f.ca("intermediate2", issuer=s["ca"])
    dns = f"DNS:receiver{suffix}"
    # CA mode
    s["ca_leaf"] = f.leaf("ca_leaf", s["ca"], [dns])
    s["ca_leaf_via_intermediate"] = f.leaf("ca_leaf_via_intermediate", s["intermediate"], [dns],
                                           send_with=[s["intermediate"]])
    s["other_ca_leaf"] = f.leaf("other_ca_leaf", s["other_ca"], [dns])
    s["ca_no_san"] = f.leaf("ca_no_san", s["ca"], [])
    s["ca_ip_only"] = f.leaf("ca_ip_only", s["ca"], ["IP:127.0.0.1"])
    s["ca_second_name"] = f.leaf("ca_second_name", s["ca"], [
        "IP:127.0.0.1", f"DNS:first{suffix.upper()}", f"DNS:second{suffix}"])
    s["ca_equal_suffix"] = f.leaf("ca_equal_suffix", s["ca"], [f"DNS:{suffix}"])
    s["ca_one_more"] = f.leaf("ca_one_more", s["ca"], [f"DNS:x{suffix}"])
    s["ca_expired"] = f.leaf("ca_expired", s["ca"], [dns], "20200101000000Z", "20210101000000Z")
    s["ca_not_yet"] = f.leaf("ca_not_yet", s["ca"], [dns], "20390101000000Z", VALID_UNTIL)
    s["ca_client_purpose"] = f.leaf("ca_client_purpose", s["ca"], [dns], purpose="clientAuth")
    s["ca_leaf_is_ca"] = f.leaf("ca_leaf_is_ca", s["ca"], [dns], is_ca=True)
    # An unusable first suffixed name ends the walk even though a good one follows.
    s["ca_wildcard_first"] = f.leaf("ca_wildcard_first", s["ca"], [f"DNS:*{suffix}", dns])
    s["expired_intermediate"] = f.ca("expired_intermediate", s["ca"], "20200101000000Z",
                                     "20210101000000Z")
    s["ca_via_expired_intermediate"] = f.leaf(
        "ca_via_expired_intermediate", s["expired_intermediate"], [dns],
        send_with=[s["expired_intermediate"]])
    # Pin mode
    pin_sans = ["IP:127.0.0.1", "IP:::1", dns]
    s["pin_leaf"] = f.leaf("pin_leaf", None, pin_sans)
    s["pin_dns_only"] = f.leaf("pin_dns_only", None, [dns])
    s["pin_expired"] = f.leaf("pin_expired", None, pin_sans, "20200101000000Z",
                              "20210101000000Z")
    s["pin_not_yet"] = f.leaf("pin_not_yet", None, pin_sans, "20390101000000Z",
                              VALID_UNTIL)
    s["pin_via_intermediates"] = f.leaf("pin_via_intermediates", s["intermediate"], pin_sans,
                                        send_with=[s["intermediate"], s["intermediate2"]])
    s["pin_wrong_first"] = f.leaf("pin_wrong_first", s["intermediate"], pin_sans,
                                  send_with=[s["intermediate2"], s["intermediate"]])
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("--suffix", default=DEFAULT_SUFFIX)
    options = parser.parse_args()
    certs = make_standard_set(options.outdir, options.suffix)
    manifest = {name: {"cert": str(c.cert), "key": str(c.key), "chain": str(c.chain),
                       "sha256": c.sha256} for name, c in certs.items()}
    (Path(options.outdir) / "manifest.json").write_text(json.dumps(manifest, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
