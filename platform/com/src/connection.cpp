/*
 * Carries events from a COM object to its listeners. A client finds the point for an event
 * interface through the container, advises a sink there and gets a cookie, which later removes
 * that same sink; firing calls Invoke on the sinks that were advised when it began. The connection
 * list is guarded by m_lock, and a sink's QueryInterface, Invoke and Release run with the lock let
 * go, so they may call back in. A point has no reference count of its own but uses the
 * container's, and the enumerators walk copies of the lists.
 */
#include "com/connection.h"

#include <algorithm>
#include <new>
#include <utility>

namespace com {

namespace {

// An enumerator over a snapshot taken when it was made: Next hands out each
// item with a reference of its own, and a clone goes on from the same
// position. A subclass says what the snapshot holds on to and how to copy
// itself.
template <class Interface, const IID& Iid, class Item>
class SnapshotEnumerator : public CUnknown, public Interface {
public:
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == Iid) return GetInterface(static_cast<Interface*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Next(ULONG count, Item* items, ULONG* fetched) override
    {
        // Without `fetched` the caller could not tell how many items it got, so null is accepted
        // only for a count of one, where S_OK or S_FALSE already says it.
        if (items == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
        ULONG n = 0;
        // With three items and the position at 2, Next(2) hands out one item, sets `fetched` to 1
        // and returns S_FALSE; the position then stays at 3 until Reset.
        while (n < count && m_position < m_items.size()) {
            items[n] = m_items[m_position++];
            // The reference passes to the caller, who must release it; the snapshot keeps whatever
            // it holds itself.
            Referenced(items[n])->AddRef();
            ++n;
        }
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override
    {
        size_t left = m_items.size() - m_position;
        // Clamped so that the position never passes the end: with five items and the position at
        // 3, Skip(4) moves to 5 and returns S_FALSE.
        m_position += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(Interface** clone) override
    {
        if (clone == nullptr) return E_POINTER;
        SnapshotEnumerator* copy = Copy();
        if (copy == nullptr) return E_OUTOFMEMORY;
        // Copy returns an object nobody holds yet; this is the caller's reference.
        copy->NonDelegatingAddRef();
        *clone = copy;
        return S_OK;
    }

protected:
    SnapshotEnumerator(const char* name, std::vector<Item> items, size_t position)
        : CUnknown(name, nullptr), m_items(std::move(items)), m_position(position)
    {
    }
    // A new enumerator over the same snapshot at the same position, or null.
    virtual SnapshotEnumerator* Copy() const = 0;

    // These overloads let Next find the pointer to count in either item type: the pUnk inside a
    // CONNECTDATA, or the connection point itself.
    static IUnknown* Referenced(const CONNECTDATA& item) { return item.pUnk; }
    static IUnknown* Referenced(IConnectionPoint* item) { return item; }

    std::vector<Item> m_items;
    size_t m_position;
};

// IEnumConnections; holds a reference on every sink in it.
class ConnectionEnumerator final : public SnapshotEnumerator<IEnumConnections, IID_IEnumConnections, CONNECTDATA> {
public:
    ConnectionEnumerator(std::vector<CONNECTDATA> items, size_t position)
        : SnapshotEnumerator("ConnectionEnumerator", std::move(items), position)
    {
        // The items arrive as borrowed pointers, so whoever builds the enumerator must keep the
        // sinks alive until this loop is done. The destructor gives back one reference for each.
        for (auto& item : m_items) item.pUnk->AddRef();
    }
    ~ConnectionEnumerator() override
    {
        for (auto& item : m_items) item.pUnk->Release();
    }

private:
    SnapshotEnumerator* Copy() const override
    {
        // The constructor takes references of its own on the copied items, so the clone may
        // outlive this enumerator.
        return new (std::nothrow) ConnectionEnumerator(m_items, m_position);
    }
};

// IEnumConnectionPoints over a container's points; holds the container.
class PointEnumerator final
    : public SnapshotEnumerator<IEnumConnectionPoints, IID_IEnumConnectionPoints, IConnectionPoint*> {
public:
    PointEnumerator(IConnectionPointContainer* container, std::vector<IConnectionPoint*> points, size_t position)
        : SnapshotEnumerator("PointEnumerator", std::move(points), position), m_container(container)
    {
        // Holding the container is enough to keep the points usable, because a ConnectionPoint
        // forwards its counting to the container. The points in the snapshot are therefore not
        // counted one by one.
        m_container->AddRef();
    }
    ~PointEnumerator() override { m_container->Release(); }

private:
    SnapshotEnumerator* Copy() const override
    {
        return new (std::nothrow) PointEnumerator(m_container, m_items, m_position);
    }

    IConnectionPointContainer* m_container;
};

}  // namespace

// ---- ConnectionPoint -------------------------------------------------------

ConnectionPoint::ConnectionPoint(ConnectionPointContainer& container, REFIID eventIid)
    : m_container(container), m_iid(eventIid)
{
}

// Gives back the references on sinks that were never unadvised.
ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) return GetInterface(this, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The point lives inside its container's lifetime: a client that holds only the point still keeps
// the whole container alive.
STDMETHODIMP_(ULONG) ConnectionPoint::AddRef() { return m_container.AddRef(); }
STDMETHODIMP_(ULONG) ConnectionPoint::Release() { return m_container.Release(); }

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* iid)
{
    if (iid == nullptr) return E_POINTER;
    *iid = m_iid;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container)
{
    if (container == nullptr) return E_POINTER;
    *container = &m_container;
    m_container.AddRef();
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie)
{
    // The cookie is zeroed before any check can fail, so a failed call does not leave an old value
    // that looks like a live connection.
    if (cookie != nullptr) *cookie = 0;
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    IDispatch* events = nullptr;
    // The sink must answer for the event interface itself, and the pointer it returns is used as
    // an IDispatch, since Fire reaches sinks through Invoke. This runs before the lock is taken
    // because it is the sink's own code.
    if (FAILED(sink->QueryInterface(m_iid, reinterpret_cast<void**>(&events))) || events == nullptr)
        return CONNECT_E_CANNOTCONNECT;
    // A connection owns two references: this one on the pointer the client passed, and the one
    // QueryInterface gave on `events`. Unadvise and UnadviseAll must drop both.
    sink->AddRef();
    std::lock_guard hold(m_lock);
    *cookie = m_nextCookie++;
    m_connections.push_back({*cookie, sink, events});
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie)
{
    Connection gone{};
    {
        std::lock_guard hold(m_lock);
        auto it = m_connections.begin();
        while (it != m_connections.end() && it->cookie != cookie) ++it;
        if (it == m_connections.end()) return CONNECT_E_NOCONNECTION;
        // The entry's two references move to `gone` along with the pointers, so erasing it
        // releases nothing.
        gone = *it;
        m_connections.erase(it);
    }
    // Released outside the lock: the sink's teardown may call back in.
    gone.sink->Release();
    gone.sinkUnknown->Release();
    return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** connections)
{
    if (connections == nullptr) return E_POINTER;
    std::vector<CONNECTDATA> items;
    {
        std::lock_guard hold(m_lock);
        // These are plain pointers without references; only the connections keep them valid, which
        // is why the lock stays held until the enumerator is built. If its allocation fails there
        // is nothing to give back.
        for (const auto& c : m_connections) items.push_back({c.sinkUnknown, c.cookie});
        // The enumerator takes its references before the lock is let go.
        auto* e = new (std::nothrow) ConnectionEnumerator(std::move(items), 0);
        if (e == nullptr) return E_OUTOFMEMORY;
        e->NonDelegatingAddRef();
        *connections = e;
    }
    return S_OK;
}

size_t ConnectionPoint::SinkCount() const
{
    std::lock_guard hold(m_lock);
    return m_connections.size();
}

// Calls the sinks in the order they were advised and returns how many were called, whatever their
// Invoke returned.
size_t ConnectionPoint::Fire(DISPID id, std::initializer_list<Arg> args)
{
    std::vector<std::pair<DWORD, IDispatch*>> sinks;
    {
        std::lock_guard hold(m_lock);
        for (const auto& c : m_connections) {
            // The extra reference keeps the sink alive through its call even if a handler
            // unadvises it meanwhile. Sinks advised after this loop do not get the current event.
            c.sink->AddRef();
            sinks.emplace_back(c.cookie, c.sink);
        }
    }
    const size_t n = args.size();
    std::vector<VARIANT> reversed(n);
    size_t i = 0;
    // DISPPARAMS wants the last argument first: for (a, b, c), n is 3 and a goes to index 2, b to
    // 1 and c to 0. The copies only borrow what the Args own, so they are not cleared here.
    for (const Arg& a : args) reversed[n - 1 - i++] = a.Value();

    size_t called = 0;
    for (auto& [cookie, sink] : sinks) {
        bool stillAdvised = false;
        {
            std::lock_guard hold(m_lock);
            // Looks again before each call, because an earlier handler may have removed a later
            // sink. If sinks 1 and 2 are advised and the handler of 1 unadvises 2, then 2 is not
            // called and the result is 1.
            for (const auto& c : m_connections)
                if (c.cookie == cookie) stillAdvised = true;
        }
        if (stillAdvised) {
            // Each sink sees the arguments as the event made them.
            std::vector<VARIANT> callArgs = reversed;
            DISPPARAMS params{callArgs.data(), nullptr, static_cast<UINT>(n), 0};
            EXCEPINFO info{};
            UINT argErr = 0;
            // The result is dropped on purpose of the loop: a sink that fails does not keep the
            // event from the next one.
            sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, &info, &argErr);
            // A sink that raises an exception leaves these strings to the caller. `info` starts
            // zeroed, and SysFreeString ignores null, so strings left unset need no check.
            SysFreeString(info.bstrSource);
            SysFreeString(info.bstrDescription);
            SysFreeString(info.bstrHelpFile);
            ++called;
        }
        sink->Release();
    }
    return called;
}

void ConnectionPoint::UnadviseAll()
{
    std::vector<Connection> gone;
    {
        std::lock_guard hold(m_lock);
        // Swapping empties the list in one step under the lock; the releases below can then run
        // sink code without holding it.
        gone.swap(m_connections);
    }
    for (auto& c : gone) {
        c.sink->Release();
        c.sinkUnknown->Release();
    }
}

// ---- ConnectionPointContainer ----------------------------------------------

STDMETHODIMP ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** points)
{
    if (points == nullptr) return E_POINTER;
    auto* e = new (std::nothrow) PointEnumerator(this, {m_points.begin(), m_points.end()}, 0);
    if (e == nullptr) return E_OUTOFMEMORY;
    e->NonDelegatingAddRef();
    *points = e;
    return S_OK;
}

STDMETHODIMP ConnectionPointContainer::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    if (point == nullptr) return E_POINTER;
    *point = nullptr;
    for (ConnectionPoint* p : m_points) {
        if (p->EventIid() == iid) {
            *point = p;
            // Counts on the container, so the caller's release of the point balances it there.
            p->AddRef();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

// ---- EventSink -------------------------------------------------------------

EventSink::EventSink(REFIID eventIid, DispatchTable table)
    : CUnknown("EventSink", nullptr), TableDispatch(std::move(table)), m_iid(eventIid)
{
}

HRESULT EventSink::Create(REFIID eventIid, DispatchTable table, IDispatch** sink)
{
    if (sink == nullptr) return E_POINTER;
    auto* object = new (std::nothrow) EventSink(eventIid, std::move(table));
    if (object == nullptr) return E_OUTOFMEMORY;
    object->NonDelegatingAddRef();
    *sink = object;
    return S_OK;
}

STDMETHODIMP EventSink::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_POINTER;
    // Both IIDs get the same IDispatch pointer. Answering for the event IID is what lets
    // ConnectionPoint::Advise accept this sink.
    if (riid == IID_IDispatch || riid == m_iid) return GetInterface(static_cast<IDispatch*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- client helpers ---------------------------------------------------------

namespace {

// The source's connection point for `eventIid`.
HRESULT FindPoint(IUnknown* source, REFIID eventIid, ComPtr<IConnectionPoint>& point)
{
    if (source == nullptr) return E_POINTER;
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
    if (FAILED(hr)) return hr;
    return container->FindConnectionPoint(eventIid, point.Put());
}

}  // namespace

// If the source has no such point, the error comes back before the point's own Advise runs, and
// `*cookie` is left as it was.
HRESULT Advise(IUnknown* source, REFIID eventIid, IUnknown* sink, DWORD* cookie)
{
    ComPtr<IConnectionPoint> point;
    HRESULT hr = FindPoint(source, eventIid, point);
    return FAILED(hr) ? hr : point->Advise(sink, cookie);
}

// The point is looked up afresh, so `eventIid` must be the one used to advise: the cookie is
// searched for in that point's list only.
HRESULT Unadvise(IUnknown* source, REFIID eventIid, DWORD cookie)
{
    ComPtr<IConnectionPoint> point;
    HRESULT hr = FindPoint(source, eventIid, point);
    return FAILED(hr) ? hr : point->Unadvise(cookie);
}

}  // namespace com
