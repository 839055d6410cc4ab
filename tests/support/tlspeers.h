#pragma once
// Real TLS programs as the relay's peers on loopback: any command run for the
// length of a test, the Python fixtures of tests/peers, a redis server and a
// PostgreSQL server in a directory of their own. Every wait is bounded and
// runs the event loop, so the program under test keeps relaying meanwhile.

#include "loopback.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#ifndef QUILL_TEST_PEERS_DIR
#error "QUILL_TEST_PEERS_DIR names the directory of the Python fixtures"
#endif

namespace tlspeers {

using loopback::kWaitMs;

// A command that lives as long as its owner: its output and errors read as
// one stream, killed at the end if it has not finished by then.
struct PeerProcess
{
    QProcess process;
    QByteArray out;

    PeerProcess() { process.setProcessChannelMode(QProcess::MergedChannels); }
    PeerProcess(const QString &program, const QStringList &arguments) : PeerProcess() { start(program, arguments); }
    ~PeerProcess() { stop(); }

    void start(const QString &program, const QStringList &arguments) { process.start(program, arguments); }
    bool waitFor(const QByteArray &text, int ms = kWaitMs)
    {
        return QTest::qWaitFor([&] {
            out += process.readAll();
            return out.contains(text) || process.state() == QProcess::NotRunning;
        }, ms) && (out += process.readAll()).contains(text);
    }
    // Finished by itself within ms, with everything it wrote read.
    bool waitFinished(int ms = kWaitMs)
    {
        const bool done = QTest::qWaitFor([&] {
            out += process.readAll();
            return process.state() == QProcess::NotRunning;
        }, ms);
        out += process.readAll();
        return done;
    }
    bool exitedWith(int code) const { return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code; }
    void write(const QByteArray &bytes) { process.write(bytes); }
    // `signal` first, for a server that cleans up after itself; a kill after a while.
    void stop(int signal = SIGKILL)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process.processId()), signal);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    std::string text() const { return out.toStdString(); }
};

// One of tests/peers' Python servers, listening on the port it printed. They
// end when their standard input closes, so they never outlive the test.
struct PythonServer : PeerProcess
{
    quint16 port = 0;

    PythonServer(const char *script, const QStringList &arguments)
    {
        start(QStringLiteral("python3"), QStringList{QDir(QStringLiteral(QUILL_TEST_PEERS_DIR)).filePath(QLatin1String(script))} + arguments);
        if (!waitFor("listening on "))
            return;
        (void)waitFor("\n");
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("listening on (\\d+)\\n")).match(QString::fromLatin1(out));
        if (m.hasMatch())
            port = quint16(m.captured(1).toUInt());
    }
    explicit operator bool() const { return port != 0; }
};

inline bool writeFile(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
           && file.setPermissions(permissions);
}

// redis-server with TLS only, on a free loopback port, saving nothing.
struct RedisServer : PeerProcess
{
    QTemporaryDir dir;
    quint16 port = 0;

    RedisServer(const QString &cert, const QString &key, const QString &ca)
    {
        port = loopback::freePort();
        start(QStringLiteral("redis-server"),
              {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
               QStringLiteral("--tls-port"), QString::number(port), QStringLiteral("--tls-cert-file"), cert,
               QStringLiteral("--tls-key-file"), key, QStringLiteral("--tls-ca-cert-file"), ca,
               QStringLiteral("--tls-auth-clients"), QStringLiteral("no"), QStringLiteral("--save"), QString(),
               QStringLiteral("--appendonly"), QStringLiteral("no"), QStringLiteral("--dir"), dir.path()});
        if (!waitFor("Ready to accept connections"))
            port = 0;
    }
    explicit operator bool() const { return port != 0; }
};

// The directory of PostgreSQL's server programs: the newest of the system's
// versioned ones, else the one on PATH. Empty when there is none.
inline QString postgresBin()
{
    QDir lib(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &v : versions) {
        const QString bin = lib.filePath(v + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/postgres")) && QFile::exists(bin + QStringLiteral("/initdb")))
            return bin;
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("postgres"));
    return onPath.isEmpty() ? QString() : QFileInfo(onPath).absolutePath();
}

// A PostgreSQL server of its own: a fresh cluster in a temporary directory,
// SSL on with the given certificate, trusting every TLS client from
// 127.0.0.1, listening on a free loopback port. PostgreSQL will not run as
// root, so under root the cluster belongs to "nobody" and its programs run
// as that user. `failure` says why it could not start.
struct PostgresServer
{
    QTemporaryDir dir;
    QString bin;
    quint16 port = 0;
    QString failure;
    bool unavailable = false;   // the machine lacks what it takes, as `failure` says
    PeerProcess server;

    PostgresServer(const QByteArray &certPem, const QByteArray &keyPem)
    {
        bin = postgresBin();
        if (bin.isEmpty()) {
            failure = QStringLiteral("no PostgreSQL server programs in /usr/lib/postgresql/*/bin or on PATH");
            unavailable = true;
            return;
        }
        QStringList runAs;   // the command prefix that drops root
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (uid == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody) {
                failure = QStringLiteral("running as root, and there is no user \"nobody\" to run PostgreSQL as");
                unavailable = true;
                return;
            }
            uid = nobody->pw_uid;
            gid = nobody->pw_gid;
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty()) {
                failure = QStringLiteral("running as root, and there is no setpriv to run PostgreSQL as nobody");
                unavailable = true;
                return;
            }
            // setpriv execs the server itself, so its process is the one to signal.
            runAs = {setpriv, QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                     QStringLiteral("--clear-groups")};
        }
        const QString data = dir.filePath(QStringLiteral("data"));
        const QString sockets = dir.filePath(QStringLiteral("sockets"));
        const QString cert = dir.filePath(QStringLiteral("server.pem"));
        const QString key = dir.filePath(QStringLiteral("server.key"));
        const auto ownFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (!QDir(dir.path()).mkdir(QStringLiteral("sockets")) || !writeFile(cert, certPem, ownFile)
            || !writeFile(key, keyPem, ownFile)) {
            failure = QStringLiteral("cannot write the server's files in ") + dir.path();
            return;
        }
        for (const QString &path : {dir.path(), sockets, cert, key}) {
            if (::chown(QFile::encodeName(path).constData(), uid, gid) != 0) {
                failure = QStringLiteral("cannot give %1 to the server's user").arg(path);
                return;
            }
        }
        auto command = [&](const QString &program, const QStringList &arguments) {
            const QStringList all = runAs + QStringList{bin + u'/' + program} + arguments;
            return std::make_pair(all.first(), all.mid(1));
        };

        const auto [initdb, initdbArgs] = command(QStringLiteral("initdb"),
            {QStringLiteral("-D"), data, QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-U"),
             QStringLiteral("quill"), QStringLiteral("--no-sync"), QStringLiteral("--locale=C"), QStringLiteral("-E"),
             QStringLiteral("UTF8")});
        PeerProcess init(initdb, initdbArgs);
        if (!init.waitFinished(120000) || !init.exitedWith(0)) {
            failure = QStringLiteral("initdb failed: ") + QString::fromLocal8Bit(init.out);
            return;
        }
        // Only TLS from the loopback gets in, without a password.
        if (!writeFile(data + QStringLiteral("/pg_hba.conf"), "hostssl all all 127.0.0.1/32 trust\n", ownFile)) {
            failure = QStringLiteral("cannot write pg_hba.conf");
            return;
        }
        port = loopback::freePort();
        const auto [postgres, postgresArgs] = command(QStringLiteral("postgres"),
            {QStringLiteral("-D"), data, QStringLiteral("-k"), sockets, QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
             QStringLiteral("-p"), QString::number(port), QStringLiteral("-c"), QStringLiteral("ssl=on"),
             QStringLiteral("-c"), QStringLiteral("ssl_cert_file=") + cert, QStringLiteral("-c"),
             QStringLiteral("ssl_key_file=") + key, QStringLiteral("-c"), QStringLiteral("fsync=off")});
        server.start(postgres, postgresArgs);
        if (!server.waitFor("ready to accept connections", 60000)) {
            failure = QStringLiteral("postgres did not start: ") + QString::fromLocal8Bit(server.out);
            port = 0;
        }
    }
    // An immediate shutdown: nothing of the cluster is worth keeping.
    ~PostgresServer() { server.stop(SIGQUIT); }
    explicit operator bool() const { return port != 0; }
    QString psql() const { return bin + QStringLiteral("/psql"); }
};

} // namespace tlspeers
