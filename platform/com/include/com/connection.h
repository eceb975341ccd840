// Connection points: how an object's events reach the sinks its clients
// advise.
//
// Server side: an object with events derives from ConnectionPointContainer,
// gives it one ConnectionPoint per event interface, and answers
// IID_IConnectionPointContainer with it. ConnectionPoint::Fire calls every
// advised sink's IDispatch::Invoke synchronously, in advise order. A sink may
// unadvise itself, or others, while an event is being fired: an unadvised
// sink gets no further calls, and each sink stays referenced until its call
// returns.
//
// Client side: EventSink makes an IDispatch from handlers keyed by DISPID;
// Advise/Unadvise connect it to an object's event interface.
#pragma once

#include <initializer_list>
#include <mutex>
#include <vector>

#include "com/cunknown.h"
#include "com/dispatch.h"
#include "com/unknown.h"

DEFINE_GUID(IID_IConnectionPointContainer, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
DEFINE_GUID(IID_IEnumConnectionPoints, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
DEFINE_GUID(IID_IConnectionPoint, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
DEFINE_GUID(IID_IEnumConnections, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);

struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
    // Each CONNECTDATA handed out holds a reference on its sink.
    STDMETHOD(Next)(ULONG count, CONNECTDATA* items, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumConnections** clone) PURE;

protected:
    ~IEnumConnections() = default;
};

struct IEnumConnectionPoints : IUnknown {
    STDMETHOD(Next)(ULONG count, IConnectionPoint** items, ULONG* fetched) PURE;
    STDMETHOD(Skip)(ULONG count) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumConnectionPoints** clone) PURE;

protected:
    ~IEnumConnectionPoints() = default;
};

struct IConnectionPoint : IUnknown {
    STDMETHOD(GetConnectionInterface)(IID* iid) PURE;
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** container) PURE;
    STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) PURE;
    STDMETHOD(Unadvise)(DWORD cookie) PURE;
    STDMETHOD(EnumConnections)(IEnumConnections** connections) PURE;

protected:
    ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** points) PURE;
    STDMETHOD(FindConnectionPoint)(REFIID iid, IConnectionPoint** point) PURE;

protected:
    ~IConnectionPointContainer() = default;
};

namespace com {

class ConnectionPointContainer;

// One event interface of an object. It lives inside the object: its
// references go to the object's controlling unknown, so a client holding it
// keeps the object alive. Advise asks the sink for the event interface (an
// event interface is a dispatch interface, so the answer is an IDispatch).
class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(ConnectionPointContainer& container, REFIID eventIid);
    ~ConnectionPoint();

    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    // QueryInterface answers IUnknown and IConnectionPoint itself.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetConnectionInterface(IID* iid) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
    STDMETHODIMP Unadvise(DWORD cookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** connections) override;

    const IID& EventIid() const { return m_iid; }
    size_t SinkCount() const;

    // Calls `id` with `args` (declaration order) on every advised sink, one
    // after the other; a sink's failure does not stop the others. Gives the
    // number of sinks called.
    size_t Fire(DISPID id, std::initializer_list<Arg> args);

    // Releases every sink (the object does this when it goes).
    void UnadviseAll();

private:
    struct Connection {
        DWORD cookie;
        IUnknown* sinkUnknown;  // as advised, referenced
        IDispatch* sink;        // the event interface, referenced
    };

    ConnectionPointContainer& m_container;
    IID m_iid;
    mutable std::mutex m_lock;
    std::vector<Connection> m_connections;  // guarded by m_lock
    DWORD m_nextCookie = 1;                 // guarded by m_lock
};

// The container half of an object with events. The subclass gives IUnknown
// (its references are the object's) and adds its connection points, which
// live as long as it.
class ConnectionPointContainer : public IConnectionPointContainer {
public:
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

protected:
    ConnectionPointContainer() = default;
    ~ConnectionPointContainer() = default;
    void AddConnectionPoint(ConnectionPoint* point) { m_points.push_back(point); }

private:
    std::vector<ConnectionPoint*> m_points;
};

// An event sink over a dispatch table: answers IUnknown, IDispatch and the
// event interface. Events it has no handler for are answered with
// DISP_E_MEMBERNOTFOUND.
class EventSink final : public CUnknown, public TableDispatch {
public:
    // A new sink with one reference for the caller.
    static HRESULT Create(REFIID eventIid, DispatchTable table, IDispatch** sink);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

private:
    EventSink(REFIID eventIid, DispatchTable table);
    IID m_iid;
};

// Finds the source's connection point for `eventIid` and advises `sink` on it.
HRESULT Advise(IUnknown* source, REFIID eventIid, IUnknown* sink, DWORD* cookie);
HRESULT Unadvise(IUnknown* source, REFIID eventIid, DWORD cookie);

}  // namespace com
