"""The fleet's lab: a broker namespace and site namespaces, each joined to
the broker by a veth pair, with addresses only from 198.18.0.0/15.

The broker listens on one address, BROKER_ADDRESS, on the loopback
interface of its namespace; each site reaches it through its own link, so one server
certificate serves every site and a site's link can be cut alone.

Everything the lab makes (namespaces, the broker, the clients it starts)
is undone by down(), which the `with` block and the signal handlers call
on every exit; a lab that a killed run left behind is removed by up()
before it builds a new one. The broker itself runs under timeout(1), so
that it ends even when nothing is left to stop it.

The certificates, the password file and the ACL are made here with
openssl and mosquitto_passwd -U (the passwords never stand on a command
line): a CA, the broker's certificate, one client certificate and one
login per site (user = site name, writing and reading only <base>/<site>/#), and a
reader that may read <base>/#. A second CA, not trusted by the broker,
signs a client certificate for the refusal tests.
"""
import base64
import hashlib
import os
import secrets
import shutil
import signal
import subprocess
import time

BROKER_ADDRESS = "198.18.250.1"
LAB_PREFIX = "vhG"  # apart from the other lab tests' vhC
LAB_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "lab.sh")
PORT = 8883
BASE = "varnholt"
# The broker's WebSocket listener, which also serves the dashboard's page,
# and one with TLS (wss://, the broker's certificate, no client's).
WS_PORT = 9001
WSS_PORT = 9002


def run(cmd, check=True, timeout=30, **kw):
    return subprocess.run(cmd, check=check, timeout=timeout, capture_output=True, text=True, **kw)


def netns_exec(ns, cmd):
    return ["ip", "netns", "exec", ns] + cmd


class Site:
    def __init__(self, lab, name, index, ns, own_ns):
        self.lab = lab
        self.name = name
        self.index = index
        self.ns = ns
        self.own_ns = own_ns
        self.broker_iface = "%sb%d" % (lab.name, index)
        self.site_iface = "%ss%d" % (lab.name, index)
        self.broker_side = "198.19.%d.1" % (100 + index)
        self.address = "198.19.%d.2" % (100 + index)
        self.password = ""

    def password_file(self):
        return os.path.join(self.lab.dir, "pw-" + self.name)

    def cert(self):
        return os.path.join(self.lab.dir, "site-%s.crt" % self.name)

    def key(self):
        return os.path.join(self.lab.dir, "site-%s.key" % self.name)


class FleetLab:
    """FleetLab(name, dir, limit): NAME is 1-8 letters or digits, the
    prefix of every namespace and interface (at most 11 characters with
    the suffixes); LIMIT bounds the broker's life in seconds."""

    def __init__(self, name, directory, limit=600):
        if not (name.isalnum() and 1 <= len(name) <= 8):
            raise ValueError("lab name: 1 to 8 letters or digits")
        self.name = name
        self.dir = os.path.abspath(directory)
        self.limit = limit
        self.broker_ns = name + "b"
        self.sites = []
        self.labs = []
        self.processes = []
        self.broker = None
        self.reader_password = ""
        os.makedirs(self.dir, mode=0o700, exist_ok=True)

    # --- namespaces -----------------------------------------------------

    def _namespaces(self):
        listed = run(["ip", "netns", "list"]).stdout.split("\n")
        names = [line.split()[0] for line in listed if line.strip()]
        own = [self.broker_ns] + ["%ss%d" % (self.name, i) for i in range(64)]
        return [n for n in names if n in own]

    def up(self):
        self.down()
        # What a run before left here (logs, the broker's database).
        for entry in os.listdir(self.dir):
            path = os.path.join(self.dir, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        try:
            self._build()
        except BaseException:
            self.down()
            raise
        return self

    def _build(self):
        run(["ip", "netns", "add", self.broker_ns])
        run(netns_exec(self.broker_ns, ["ip", "link", "set", "lo", "up"]))
        run(netns_exec(self.broker_ns, ["ip", "addr", "add", BROKER_ADDRESS + "/32", "dev", "lo"]))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
            signal.signal(sig, self._on_signal)
        signal.alarm(self.limit)

    def _on_signal(self, signum, _frame):
        self.down()
        raise SystemExit("fleet lab: stopped by signal %d" % signum)

    def add_site(self, name, ns=None):
        """A site named NAME; its link goes into namespace NS (a lab's host
        namespace, say) or into a namespace of its own."""
        index = len(self.sites)
        own = ns is None
        site = Site(self, name, index, ns or "%ss%d" % (self.name, index), own)
        if own:
            run(["ip", "netns", "add", site.ns])
            run(netns_exec(site.ns, ["ip", "link", "set", "lo", "up"]))
        run(netns_exec(self.broker_ns, ["ip", "link", "add", site.broker_iface, "type", "veth",
                                        "peer", "name", site.site_iface, "netns", site.ns]))
        run(netns_exec(self.broker_ns, ["ip", "addr", "add", site.broker_side + "/24", "dev", site.broker_iface]))
        run(netns_exec(self.broker_ns, ["ip", "link", "set", site.broker_iface, "up"]))
        run(netns_exec(site.ns, ["ip", "addr", "add", site.address + "/24", "dev", site.site_iface]))
        run(netns_exec(site.ns, ["ip", "link", "set", site.site_iface, "up"]))
        run(netns_exec(site.ns, ["ip", "route", "add", BROKER_ADDRESS + "/32", "via", site.broker_side]))
        self.sites.append(site)
        return site

    def add_lab_site(self, name, lab_id, config, devsim):
        """A site with simulated devices: a lab of scripts/lab.sh (its host
        namespace is the site's), joined to the broker. down() takes the
        lab down too."""
        lab_dir = os.path.join(self.dir, "lab-" + name)
        done = run(self._lab_cmd(lab_id, lab_dir) + ["--devsim", devsim, "--duration", str(self.limit + 60),
                                                     "--fresh", "up", config], check=False, timeout=120)
        self.labs.append((lab_id, lab_dir))
        if done.returncode != 0:
            raise RuntimeError("lab %s: %s" % (lab_id, done.stderr.strip()))
        site = self.add_site(name, ns=LAB_PREFIX + lab_id + "h")
        site.lab_id, site.lab_dir = lab_id, lab_dir
        return site

    @staticmethod
    def _lab_cmd(lab_id, lab_dir):
        return ["env", "VARNHOLT_LAB_PREFIX=" + LAB_PREFIX, "bash", LAB_SCRIPT, "--id", lab_id, "--dir", lab_dir]

    def lab(self, site, *args):
        """scripts/lab.sh's subcommand ARGS in SITE's lab (device stop NAME...)."""
        return run(self._lab_cmd(site.lab_id, site.lab_dir) + list(args), timeout=60)

    def site(self, name):
        return next(s for s in self.sites if s.name == name)

    def cut(self, site):
        """Drops every packet between SITE and the broker (nftables in the
        broker's namespace), as a failed uplink would."""
        rules = ("table inet cut%d {\n"
                 "  chain f { type filter hook input priority 0; iifname \"%s\" drop; }\n"
                 "  chain o { type filter hook output priority 0; oifname \"%s\" drop; }\n"
                 "}\n" % (site.index, site.broker_iface, site.broker_iface))
        run(netns_exec(self.broker_ns, ["nft", "-f", "-"]), input=rules)

    def heal(self, site):
        run(netns_exec(self.broker_ns, ["nft", "delete", "table", "inet", "cut%d" % site.index]))

    # --- credentials ----------------------------------------------------

    def path(self, name):
        return os.path.join(self.dir, name)

    def _ca(self, name):
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=%s test CA" % name, "-keyout", self.path(name + ".key"),
             "-out", self.path(name + ".crt")])

    def _signed(self, ca, name, subject, extension=None):
        key, csr, crt = (self.path(name + s) for s in (".key", ".csr", ".crt"))
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
             "-keyout", key, "-out", csr])
        cmd = ["openssl", "x509", "-req", "-in", csr, "-CA", self.path(ca + ".crt"),
               "-CAkey", self.path(ca + ".key"), "-CAcreateserial", "-days", "2", "-out", crt]
        if extension:
            ext = self.path(name + ".ext")
            with open(ext, "w") as f:
                f.write(extension)
            cmd += ["-extfile", ext]
        run(cmd)

    def make_credentials(self):
        """The CA, the broker's certificate (for BROKER_ADDRESS), each
        site's certificate and login, the reader's login, and the foreign
        CA with a client certificate of its own."""
        self._ca("ca")
        self._ca("foreign")
        self._signed("ca", "broker", "/CN=broker",
                     "subjectAltName=IP:%s,DNS:broker\n" % BROKER_ADDRESS)
        self._signed("foreign", "intruder", "/CN=intruder")
        self._signed("ca", "reader", "/CN=reader")
        plain = []
        for site in self.sites:
            self._signed("ca", "site-" + site.name, "/CN=" + site.name)
            site.password = secrets.token_hex(16)
            self._write_secret(site.password_file(), site.password + "\n")
            plain.append("%s:%s" % (site.name, site.password))
        self.reader_password = secrets.token_hex(16)
        self._write_secret(self.path("pw-reader"), self.reader_password + "\n")
        plain.append("reader:" + self.reader_password)
        passwd = self.path("passwd")
        self._write_secret(passwd, "\n".join(plain) + "\n")
        run(["mosquitto_passwd", "-U", passwd])
        acl = ["# Each site writes and reads its own subtree only (its agent reads back its",
               "# status and, at its start, its records); the reader reads them all."]
        for site in self.sites:
            acl += ["user %s" % site.name, "topic readwrite %s/%s/#" % (BASE, site.name), ""]
        acl += ["user reader", "topic read %s/#" % BASE, ""]
        with open(self.path("acl"), "w") as f:
            f.write("\n".join(acl))

    def add_login(self, name, topic_filter):
        """One more login, NAME, that writes TOPIC_FILTER (a test's own
        publisher); its password in pw-NAME. After make_credentials(),
        before the broker starts."""
        password = secrets.token_hex(16)
        self._write_secret(self.path("pw-" + name), password + "\n")
        plain = self.path("passwd-" + name)
        self._write_secret(plain, "%s:%s\n" % (name, password))
        run(["mosquitto_passwd", "-U", plain])
        with open(plain) as f:
            hashed = f.read()
        os.remove(plain)
        with open(self.path("passwd"), "a") as f:
            f.write(hashed)
        with open(self.path("acl"), "a") as f:
            f.write("\nuser %s\ntopic write %s\n" % (name, topic_filter))
        return password

    @staticmethod
    def _write_secret(path, text):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    # --- the broker -----------------------------------------------------

    def broker_path(self, name):
        return os.path.join(self.dir, "broker", name)

    def _broker_folder(self):
        """The broker's own folder, a copy of the files it reads. The broker
        runs as root ("user root": it keeps the lab's user): dropped to an
        account of its own, it could not reach a checkout under a folder
        that others cannot enter, such as root's home."""
        folder = os.path.join(self.dir, "broker")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        for name in ("passwd", "acl", "ca.crt", "broker.crt", "broker.key"):
            if os.path.exists(self.path(name)):
                shutil.copy(self.path(name), os.path.join(folder, name))

    def broker_config(self, persistence=True, extra=()):
        """The broker's configuration file; EXTRA lines come last and win."""
        self._broker_folder()
        b = self.broker_path
        lines = [
            "user root",
            "per_listener_settings false",
            "allow_anonymous false",
            "password_file " + b("passwd"),
            "acl_file " + b("acl"),
            "listener %d %s" % (PORT, BROKER_ADDRESS),
            "cafile " + b("ca.crt"),
            "certfile " + b("broker.crt"),
            "keyfile " + b("broker.key"),
            "require_certificate true",
            "tls_version tlsv1.2",
            "log_dest file " + b("broker.log"),
            "log_type error", "log_type warning", "log_type notice", "log_type information",
            "connection_messages true",
            "max_queued_messages 10000",
            "persistence %s" % ("true" if persistence else "false"),
            "persistence_location " + b("") ,
            "autosave_interval 1",
        ] + list(extra)
        conf = self.path("mosquitto.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        return conf

    def start_broker(self, persistence=True, wait=15, extra=()):
        if not persistence:
            try:
                os.remove(self.broker_path("mosquitto.db"))
            except FileNotFoundError:
                pass
        conf = self.broker_config(persistence, extra)
        out = open(self.path("broker.out"), "a")
        self.broker = subprocess.Popen(
            netns_exec(self.broker_ns, ["timeout", str(self.limit), "mosquitto", "-c", conf]),
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if self.broker.poll() is not None:
                raise RuntimeError("the broker stopped at once: see " + self.broker_path("broker.log"))
            listening = run(netns_exec(self.broker_ns, ["ss", "-Hltn", "sport = :%d" % PORT]), check=False)
            if listening.stdout.strip():
                return self.broker
            time.sleep(0.1)
        raise RuntimeError("the broker is not listening after %d s" % wait)

    def stop_broker(self, sig=signal.SIGTERM):
        if self.broker and self.broker.poll() is None:
            # timeout(1) passes SIGTERM on; SIGKILL goes to the broker itself.
            if sig == signal.SIGKILL:
                child = run(["pgrep", "-P", str(self.broker.pid)], check=False).stdout.split()
                for pid in child:
                    os.kill(int(pid), signal.SIGKILL)
            self.broker.send_signal(signal.SIGTERM if sig == signal.SIGKILL else sig)
            try:
                self.broker.wait(10)
            except subprocess.TimeoutExpired:
                self.broker.kill()
                self.broker.wait(10)
        self.broker = None

    def start_site_broker(self, site, wait=15):
        """A broker of SITE's own in its namespace, on the site's address
        (the same TLS, logins and ACL as the central one), bridged to the
        central broker: the site's subtree goes out with QoS 1 over TLS,
        logged in with the site's certificate and login, in a persistent
        session. The password stands in the bridge's config file (0600),
        as a bridge needs it. Stopped by down()."""
        name = "sitebroker-" + site.name
        self._signed("ca", name, "/CN=" + name, "subjectAltName=IP:%s\n" % site.address)
        folder = self.path(name)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        for f in ("passwd", "acl", "ca.crt", name + ".crt", name + ".key", "site-%s.crt" % site.name,
                  "site-%s.key" % site.name):
            shutil.copy(self.path(f), os.path.join(folder, f))
        f = lambda n: os.path.join(folder, n)
        lines = [
            "per_listener_settings false", "allow_anonymous false",
            "password_file " + f("passwd"), "acl_file " + f("acl"),
            "listener %d %s" % (PORT, site.address),
            "cafile " + f("ca.crt"), "certfile " + f(name + ".crt"), "keyfile " + f(name + ".key"),
            "require_certificate true", "tls_version tlsv1.2",
            "log_dest file " + f("broker.log"),
            "log_type error", "log_type warning", "log_type notice", "log_type information",
            "connection_messages true", "persistence true", "persistence_location " + f(""),
            "autosave_interval 1",
            "connection central-" + site.name,
            "address %s:%d" % (BROKER_ADDRESS, PORT),
            "remote_clientid bridge-" + site.name,
            "cleansession false",
            "notifications false",
            "bridge_protocol_version mqttv311",
            "topic %s/%s/# out 1" % (BASE, site.name),
            "bridge_cafile " + f("ca.crt"),
            "bridge_certfile " + f("site-%s.crt" % site.name),
            "bridge_keyfile " + f("site-%s.key" % site.name),
            "bridge_tls_version tlsv1.2",
            "remote_username " + site.name,
            "remote_password " + site.password,
        ]
        lines.insert(0, "user root")  # as the central broker's: any checkout location
        self._write_secret(f("mosquitto.conf"), "\n".join(lines) + "\n")
        broker = self.spawn(site.ns, ["mosquitto", "-c", f("mosquitto.conf")], self.path(name + ".out"))
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if broker.poll() is not None:
                raise RuntimeError("the site broker stopped at once: see " + f("broker.log"))
            if run(netns_exec(site.ns, ["ss", "-Hltn", "sport = :%d" % PORT]), check=False).stdout.strip():
                return folder
            time.sleep(0.1)
        raise RuntimeError("the site broker is not listening after %d s" % wait)

    def websockets_lines(self, http_dir, port=WS_PORT):
        """The broker's lines of a WebSocket listener on BROKER_ADDRESS
        that serves HTTP_DIR too (the dashboard). Mosquitto 2.0 binds it
        on every address of the namespace, whatever the listener line
        names; here the namespace has only the lab's."""
        return ["listener %d %s" % (port, BROKER_ADDRESS), "protocol websockets", "http_dir " + http_dir]

    def start_broker_websockets(self, page_dir, port=WS_PORT, tls_port=None, persistence=True, wait=15):
        """The broker with its TLS listener and a WebSocket listener on
        PORT serving a copy of PAGE_DIR (the broker's user reads it in its
        own folder), and with TLS_PORT a WebSocket listener with TLS too;
        returns the page's URL."""
        www = self.broker_path("www")
        self._broker_folder()
        shutil.rmtree(www, ignore_errors=True)
        shutil.copytree(page_dir, www)
        lines = self.websockets_lines(www, port)
        if tls_port:
            lines += ["listener %d %s" % (tls_port, BROKER_ADDRESS), "protocol websockets",
                      "certfile " + self.broker_path("broker.crt"), "keyfile " + self.broker_path("broker.key"),
                      "tls_version tlsv1.2"]
        self.start_broker(persistence, wait, extra=lines)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            up = [run(netns_exec(self.broker_ns, ["ss", "-Hltn", "sport = :%d" % p]), check=False).stdout.strip()
                  for p in (port, tls_port) if p]
            if all(up):
                return "http://%s:%d/" % (BROKER_ADDRESS, port)
            time.sleep(0.1)
        raise RuntimeError("the broker's WebSocket listeners are not up after %d s" % wait)

    def broker_spki(self):
        """The base64 SHA-256 of the broker's public key, which a browser
        can be told to trust alone (--ignore-certificate-errors-spki-list)."""
        key = run(["openssl", "x509", "-in", self.path("broker.crt"), "-noout", "-pubkey"]).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key.encode(), check=True,
                             capture_output=True, timeout=30).stdout
        return base64.b64encode(hashlib.sha256(der).digest()).decode()

    # --- clients --------------------------------------------------------

    def client_config(self, tool, who, cert="site", password=None, extra=()):
        """A folder for XDG_CONFIG_HOME whose mosquitto_pub/_sub file holds
        the login and TLS options, so the password stays off argv. WHO is a
        Site, "reader", or None for no login; CERT "site" (WHO's own),
        "foreign" or None."""
        label = getattr(who, "name", who) or "anonymous"
        folder = self.path("client-%s-%s-%s" % (tool, label, cert))
        os.makedirs(folder, mode=0o700, exist_ok=True)
        lines = ["--cafile " + self.path("ca.crt"), "-h " + BROKER_ADDRESS, "-p %d" % PORT]
        if who is not None:
            lines.append("-u " + label)
            if password is None:
                password = who.password if isinstance(who, Site) else self.reader_password
            lines.append("-P " + password)
        if cert == "site":
            prefix = "reader" if who == "reader" else "site-" + label
            lines += ["--cert " + self.path(prefix + ".crt"), "--key " + self.path(prefix + ".key")]
        elif cert == "foreign":
            lines += ["--cert " + self.path("intruder.crt"), "--key " + self.path("intruder.key")]
        lines += list(extra)
        self._write_secret(os.path.join(folder, tool), "\n".join(lines) + "\n")
        return folder

    def publish(self, ns, who, topic, message, retain=True, cert="site", password=None, timeout=20, file=None):
        """mosquitto_pub once, from namespace NS (the payload MESSAGE, or
        the contents of FILE); returns the completed process (its exit
        status tells whether the broker let it in)."""
        env = dict(os.environ, XDG_CONFIG_HOME=self.client_config("mosquitto_pub", who, cert, password))
        cmd = ["mosquitto_pub", "-q", "1", "-t", topic] + (["-f", file] if file else ["-m", message])
        if retain:
            cmd.append("-r")
        return run(netns_exec(ns, ["timeout", str(timeout)] + cmd), check=False, env=env, timeout=timeout + 10)

    def read_retained(self, ns, topic_filter, wait=3, cert="site", who="reader"):
        """Every retained message under TOPIC_FILTER, as {topic: payload},
        read by the reader (mosquitto_sub stops after WAIT quiet seconds)."""
        env = dict(os.environ, XDG_CONFIG_HOME=self.client_config("mosquitto_sub", who, cert))
        cmd = ["mosquitto_sub", "-t", topic_filter, "-v", "--retained-only", "-W", str(wait)]
        done = run(netns_exec(ns, ["timeout", str(wait + 15)] + cmd), check=False, env=env,
                   timeout=wait + 25)
        found = {}
        for line in done.stdout.splitlines():
            topic, _, payload = line.partition(" ")
            found[topic] = payload
        return found, done

    def agent_command(self, agent, site, login=None, interval=2, keepalive=5, port=None):
        """varnholt-agent for SITE over TLS with LOGIN's (a Site; SITE's own
        by default) user name, password file and certificate."""
        login = login or site
        cmd = [agent, "--broker", "mqtts://%s:%d" % (BROKER_ADDRESS, PORT), "--site", site.name,
               "--username", login.name, "--password-file", login.password_file(),
               "--cafile", self.path("ca.crt"), "--cert", login.cert(), "--key", login.key(),
               "--interval", str(interval), "--keepalive", str(keepalive)]
        if port:
            cmd += ["--port", str(port)]
        return cmd

    def subscribe(self, ns, topic_filter, log, client_id):
        """A QoS 1 reader with a persistent session, writing "topic payload"
        lines to LOG until down()."""
        env = dict(os.environ, XDG_CONFIG_HOME=self.client_config("mosquitto_sub", "reader", "site"))
        return self.spawn(ns, ["mosquitto_sub", "-t", topic_filter, "-v", "-q", "1", "-c", "-i", client_id],
                          log, env=env)

    def spawn(self, ns, cmd, log, env=None):
        """A process of the test in namespace NS, stopped by down()."""
        out = open(log, "w")
        p = subprocess.Popen(netns_exec(ns, ["timeout", str(self.limit)] + cmd), stdout=out,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        self.processes.append(p)
        return p

    # --- teardown -------------------------------------------------------

    def down(self):
        signal.alarm(0)
        for p in self.processes:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(10)
        self.processes = []
        try:
            self.stop_broker()
        except Exception:  # the namespaces go below in any case
            if self.broker:
                self.broker.kill()
        for site in self.sites:
            if not site.own_ns:  # a link into a namespace the lab does not own
                run(netns_exec(site.ns, ["ip", "link", "del", site.site_iface]), check=False)
        for ns in self._namespaces():
            run(["ip", "netns", "del", ns], check=False)
        for lab_id, lab_dir in self.labs:
            run(self._lab_cmd(lab_id, lab_dir) + ["down"], check=False, timeout=120)
        self.labs = []

    def __enter__(self):
        return self.up()

    def __exit__(self, *_exc):
        self.down()
        return False


def run_checks(name, directory, limit, needed, body):
    """BODY(lab, checks) in a FleetLab(NAME, DIRECTORY, LIMIT), as a test:
    the exit status 77 (skipped) without root or a program of NEEDED, 1
    when a check failed, else 0."""
    if os.geteuid() != 0:
        print("skipped: the fleet's lab needs root to build network namespaces")
        return 77
    missing = [p for p in needed if shutil.which(p) is None]
    if missing:
        print("skipped: not installed: %s (scripts/install-deps.sh)" % " ".join(missing))
        return 77
    from labkit import Checks  # tests/support: only the tests' callers have it on their path
    checks = Checks()
    with FleetLab(name, directory, limit) as lab:
        body(lab, checks)
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0
