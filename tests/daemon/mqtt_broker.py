"""Debian's mosquitto broker started for a test on a free loopback port with a config file of its
own (and, when asked, TLS with certificates made here by openssl and a password file), and an
MQTT client (paho) that records what it receives.
"""
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

from daemon_process import BOUND, wait_until  # also puts tests/support on the path
from child_process import kill_if_running, start_process  # noqa: E402

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(*command, cwd):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True, timeout=BOUND)


class Broker:
    """A mosquitto on 127.0.0.1 that keeps nothing on disk: a restart forgets every retained
    message, so what is there afterwards was published again."""

    def __init__(self, tls=False, users=None):
        self.folder = tempfile.mkdtemp(prefix="mirdane-mqtt-")
        self.port = free_port()
        self.tls = tls
        lines = [f"listener {self.port} 127.0.0.1", "persistence false", "set_tcp_nodelay true",
                 f"user {pwd.getpwuid(os.getuid()).pw_name}",
                 f"log_dest file {self.folder}/broker.log", "log_type all"]
        if tls:
            self._make_certificates()
            lines += [f"cafile {self.ca}", f"certfile {self.folder}/server.pem",
                      f"keyfile {self.folder}/server.key"]
        if users:
            passwords = os.path.join(self.folder, "passwords")
            for user, password in users.items():
                run("mosquitto_passwd", "-b", *([] if os.path.exists(passwords) else ["-c"]),
                    passwords, user, password, cwd=self.folder)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines.append("allow_anonymous true")
        self.config = os.path.join(self.folder, "mosquitto.conf")
        with open(self.config, "w") as config:
            config.write("\n".join(lines) + "\n")
        self.process = None
        self.start()

    def _make_certificates(self):
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=mirdane test CA", cwd=self.folder)
        run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", cwd=self.folder)
        with open(os.path.join(self.folder, "server.ext"), "w") as extensions:
            extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext",
            cwd=self.folder)
        self.ca = os.path.join(self.folder, "ca.pem")

    @property
    def url(self):
        return f"{'mqtts' if self.tls else 'mqtt'}://127.0.0.1:{self.port}"

    def start(self):
        # Never left running: not by a test that fails or is killed, nor by a start that does
        # not finish.
        self.process = start_process([MOSQUITTO, "-c", self.config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def accepting():
            if self.process.poll() is not None:
                raise AssertionError(f"mosquitto ended: {self.log()}")
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", self.port)) == 0
        try:
            wait_until(accepting, f"mosquitto accepting on port {self.port}")
        except BaseException:
            kill_if_running(self.process)
            raise

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=BOUND)

    def restart(self):
        self.stop()
        self.start()

    def log(self):
        try:
            with open(os.path.join(self.folder, "broker.log")) as log:
                return log.read()
        except OSError:
            return ""

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class Message:
    def __init__(self, topic, payload, retain):
        self.topic, self.payload, self.retain = topic, payload, retain

    @property
    def text(self):
        return self.payload.decode(errors="replace")

    def __repr__(self):
        return f"{self.topic}={self.payload!r}{' (retained)' if self.retain else ''}"


class Client:
    """A paho client on the broker that records every message of its subscriptions."""

    def __init__(self, broker, *filters, user=None, password=None):
        self.messages = []
        self._lock = threading.Lock()
        self._syncs = 0
        self.client = mqtt.Client(protocol=mqtt.MQTTv311)
        if user:
            self.client.username_pw_set(user, password)
        if broker.tls:
            self.client.tls_set(ca_certs=broker.ca)
        self.client.on_message = self._received
        self.sync_topic = f"test-sync/{id(self)}"
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        for topic in (*filters, self.sync_topic):
            self.client.subscribe(topic, qos=1)
        self.sync()

    def _received(self, client, userdata, message):
        with self._lock:
            self.messages.append(Message(message.topic, bytes(message.payload),
                                         bool(message.retain)))

    def sync(self):
        """Returns once everything the broker sent before now has arrived: a message of our own
        makes a round trip behind it."""
        self._syncs += 1
        marker = str(self._syncs).encode()
        self.client.publish(self.sync_topic, marker, qos=1)
        wait_until(lambda: any(m.topic == self.sync_topic and m.payload == marker
                               for m in self.received()), "the sync message's round trip")

    def received(self, since=0):
        with self._lock:
            return list(self.messages[since:])

    def mark(self):
        with self._lock:
            return len(self.messages)

    def latest(self, since=0):
        """topic -> payload text of the last message on each topic."""
        return {m.topic: m.text for m in self.received(since) if m.topic != self.sync_topic}

    def wait_for(self, condition, what, since=0):
        wait_until(lambda: condition(self.latest(since)), what)

    def wait_for_message(self, condition, what, since=0):
        found = []

        def seen():
            found[:] = [m for m in self.received(since) if condition(m)]
            return bool(found)
        wait_until(seen, what)
        return found[0]

    def publish(self, topic, payload, retain=False):
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish(timeout=BOUND)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()
