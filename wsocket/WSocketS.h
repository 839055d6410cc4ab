#pragma once
// Listening socket that creates one object per accepted connection and keeps
// them in a list until they are destroyed. The list owns them, and nothing
// else does: no QObject parent, so each is deleted once, by the listener after
// its disconnect or with the listener; one deleted elsewhere leaves the list.

#include "WSocket.h"
#include "descriptors.h"

#include <QList>

class TWSocketServer;

// An accepted connection; the listener owns it and destroys it after its disconnect.
class TWSocketClient : public TWSocket
{
    Q_OBJECT
public:
    explicit TWSocketClient(QObject *owner = nullptr);
    ~TWSocketClient() override;

    TWSocketServer *Server() const { return m_server; }

protected:
    void afterSessionClosed() override;
    void reportClosedLater(quint16 error) override;

private:
    friend class TWSocketServer;
    TWSocketServer *m_server = nullptr;
};

using TWSocketClientFactory = std::function<TWSocketClient *()>;
using TClientEvent = std::function<void(TWSocketServer *Sender, TWSocketClient *Client, quint16 Error)>;

class TWSocketServer : public TWSocket
{
    Q_OBJECT
public:
    explicit TWSocketServer(QObject *owner = nullptr);
    ~TWSocketServer() override;

    // Texts sent to each client on accept, or when the client limit is reached.
    QByteArray Banner;
    QByteArray BannerToBusy;
    int MaxClients = 0;                       // 0: no limit
    // Descriptors each accepted connection will hold, its own included (a
    // relay opens one toward its destination). A connection is refused when
    // it, what it will open and what the sockets looking up will open would
    // reach into the descriptors kept for the program's own needs.
    int DescriptorsPerClient = 1;
    TWSocketClientFactory ClientClass;        // makes the object for each accepted connection

    // Binds Addr:Port with the system's largest backlog, no address reuse; raises on failure.
    void Listen();

    // The port actually bound (useful after listening on port 0).
    quint16 boundPort() const;

    int ClientCount() const { return int(m_clients.size()); }
    TWSocketClient *Client(int index) const;  // nullptr when out of range

    TClientEvent OnClientConnect;
    TClientEvent OnClientDisconnect;
    // Connections can no longer be taken (Error: the system's reason, such as
    // too many open files). They are refused, each closed as it comes, until
    // descriptors free up; raised once each time this begins.
    std::function<void(TWSocketServer *Sender, quint16 Error)> OnAcceptError;

protected:
    void beforeSessionClosed() override;

private:
    friend class TWSocketClient;
    void onAcceptable();
    void clientClosed(TWSocketClient *client);
    void reportClientClosed(TWSocketClient *client, quint16 error);
    void refuseOne(int error);
    // Reports the start of a run of refusals once; false when the listener is gone or closed meanwhile.
    bool startRefusing(int error);
    // Kept open for the one moment a connection must be refused for lack of descriptors.
    static int &spareDescriptor();
    void removeClient(TWSocketClient *client);

    bool m_refusing = false;
    QList<TWSocketClient *> m_clients;   // owned, in the order accepted
    // The client whose close the listener reports from the event loop, and
    // whether that report has closed it: it then goes in the same step.
    TWSocketClient *m_reporting = nullptr;
    bool m_reportedClosed = false;
};
