"""A test authority and its server certificates, made with the openssl program.

The same set as the C++ helper of the unit tests (test_certificates.h), for servers the
end-to-end tests start: every file is PEM, the keys unencrypted, all in one folder.
"""

import datetime
import pathlib
import subprocess

# name: (subjectAltName, days valid before now, days valid after now, signed by the authority)
SERVERS = {
    "right": ("DNS:localhost", 1, 30, True),
    "wrong": ("DNS:wrong.example", 1, 30, True),
    "expired": ("DNS:localhost", 30, -1, True),
    "self_signed": ("DNS:localhost", 1, 30, False),
    "address": ("IP:127.0.0.1", 1, 30, True),
}


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


# "openssl ca" is the one signer of OpenSSL 3.0 that takes a validity window in the past.
_CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
database = index.txt
serial = serial
new_certs_dir = .
default_md = sha256
policy = anything
unique_subject = no
[anything]
organizationName = optional
commonName = supplied
"""


def _time(days):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return moment.strftime("%Y%m%d%H%M%SZ")


def make_certificates(folder):
    """Writes authority.pem and, per name in SERVERS, NAME.pem and NAME.key into folder.

    Returns {"authority": path, NAME: (certificate path, key path), ...}.
    """
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "authority.key",
             cwd=folder)
    _openssl("req", "-x509", "-new", "-key", "authority.key", "-subj",
             "/O=tarvex tests/CN=tarvex test authority", "-days", "30",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-out", "authority.pem", cwd=folder)
    (folder / "ca.cnf").write_text(_CA_CONFIG)
    (folder / "index.txt").write_text("")
    (folder / "serial").write_text("02\n")
    result = {"authority": str(folder / "authority.pem")}
    for name, (alt_name, days_before, days_after, by_authority) in SERVERS.items():
        common_name = alt_name.split(":", 1)[1]
        _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f"{name}.key",
                 cwd=folder)
        extensions = folder / f"{name}.ext"
        extensions.write_text(
            "basicConstraints=critical,CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n"
            f"subjectAltName={alt_name}\n")
        _openssl("req", "-new", "-key", f"{name}.key", "-subj",
                 f"/O=tarvex tests/CN={common_name}", "-out", f"{name}.csr", cwd=folder)
        signer = ["-cert", "authority.pem", "-keyfile", "authority.key"] if by_authority else [
            "-selfsign", "-keyfile", f"{name}.key"]
        _openssl("ca", "-batch", "-config", "ca.cnf", "-notext", *signer, "-in", f"{name}.csr",
                 "-out", f"{name}.pem", "-extfile", f"{name}.ext",
                 "-startdate", _time(-days_before), "-enddate", _time(days_after), cwd=folder)
        result[name] = (str(folder / f"{name}.pem"), str(folder / f"{name}.key"))
    return result
