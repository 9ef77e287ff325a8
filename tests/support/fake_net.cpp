/*
 * Simulates the system's sockets and network adapters in memory. Install hands a table of static
 * functions to Net_SetOps; the socket functions find the active fake, lock its mutex, record the
 * call, and let scripted failures come before their own checks. An open socket is an entry in
 * sockets_ with its bound address, options and queue: Deliver fills the queue, select reports it
 * and recvfrom takes from it. Tests read the recorded calls back as copies, so they can look on
 * while another thread is still calling. Calls through the table must fall between Install and
 * Uninstall.
 */
#include "support/fake_net.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdlib>

#include "ipv4.h"

namespace {

// Read without a lock, so Install and Uninstall must not overlap calls through the table on other
// threads.
FakeNet *active = nullptr;

// Per thread, as WSAGetLastError is.
thread_local int32_t lastErrorCode = 0;

FakeNet &Active()
{
    // A call through the fake's table after Uninstall is a fault of the test.
    if (active == nullptr)
        std::abort();
    return *active;
}

bool SameEndpoint(const NetAddress &a, const NetAddress &b)
{
    return a.port == b.port && a.address == b.address;
}

// The address argument as the call passed it; a short one leaves the record's zero.
void RecordAddress(FakeCall &call, const void *address, int32_t length)
{
    // Kept as passed, even when too short, so that a test can see what a refused call was given.
    call.addressLength = length;
    if (address != nullptr && length >= NetAddressSize)
        std::memcpy(&call.address, address, sizeof call.address);
}

}  // namespace

const char *NetCallName(NetCall op)
{
    switch (op) {
    case NetCall::Socket: return "socket";
    case NetCall::SetSockOpt: return "setsockopt";
    case NetCall::Bind: return "bind";
    case NetCall::SendTo: return "sendto";
    case NetCall::Select: return "select";
    case NetCall::RecvFrom: return "recvfrom";
    case NetCall::CloseSocket: return "closesocket";
    case NetCall::LastError: return "lastError";
    case NetCall::InetAddr: return "inet_addr";
    case NetCall::GetAdaptersInfo: return "GetAdaptersInfo";
    }
    return "?";
}

// The port is stored in network order: 10001 is 0x2711, in memory the bytes 27 11. Bad text marks
// the test as failed, but the address is still returned and the test runs on.
NetAddress FakeAddress(const std::string &ip, uint16_t port)
{
    NetAddress address = {};
    address.family = NetAfInet;
    address.port = Net_Htons(port);
    if (!Ipv4FromText(ip, &address.address))
        ADD_FAILURE() << "not an IPv4 address: " << ip;
    return address;
}

std::string FakeAddressIp(const NetAddress &address)
{
    return Ipv4Text(address.address);
}

uint16_t FakeAddressPort(const NetAddress &address)
{
    // Swapping two bytes undoes itself, so the same function also converts back to host order.
    return Net_Htons(address.port);
}

// ---- FakeNet ---------------------------------------------------------------

const NetOps FakeNet::Ops = {
    FakeNet::OpSocket,
    FakeNet::OpSetSockOpt,
    FakeNet::OpBind,
    FakeNet::OpSendTo,
    FakeNet::OpSelect,
    FakeNet::OpRecvFrom,
    FakeNet::OpCloseSocket,
    FakeNet::OpLastError,
    FakeNet::OpInetAddr,
    FakeNet::OpGetAdaptersInfo,
    FakeNet::OpAdapterNext,
    FakeNet::OpAdapterType,
    FakeNet::OpAdapterFirstAddress,
    FakeNet::OpAddressNext,
    FakeNet::OpAddressText,
};

FakeNet::FakeNet() = default;

FakeNet::~FakeNet()
{
    Uninstall();
}

void FakeNet::Install()
{
    // Set before the table is handed over, so that the first call through it already finds this
    // fake. The error code below is reset for the installing thread only.
    active = this;
    installed_ = true;
    lastErrorCode = 0;
    Net_SetOps(&Ops);
}

// A second call does nothing, so the destructor may follow an explicit Uninstall. The table goes
// before the pointer, because a call that found no active fake would abort.
void FakeNet::Uninstall()
{
    if (!installed_)
        return;
    Net_SetOps(nullptr);
    if (active == this)
        active = nullptr;
    installed_ = false;
}

FakeNet &FakeNet::AddAdapter(uint32_t type, const std::vector<std::string> &addresses)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The addresses stay text and are not parsed here, so a test can also list malformed ones.
    adapters_.emplace_back(type, addresses);
    return *this;
}

// Replaces the size computed from the adapters. With a size set, an empty adapter list no longer
// answers "no data" but goes through the size check.
void FakeNet::SetReportedSize(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sizeSet_ = true;
    reportedSize_ = bytes;
}

// Calls are counted from 1 and both ends are included: nth 3 with times 2 fails calls 3 and 4. The
// count covers calls made before the rule was added.
void FakeNet::Fail(NetCall op, int nth, int32_t code, int times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const long last = static_cast<long>(nth) + times - 1;
    rules_.push_back(Rule{op, nth, last > INT_MAX ? INT_MAX : static_cast<int>(last), code, 0});
}

void FakeNet::FailFromNow(NetCall op, int32_t code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The next call is one past the count so far: after 4 calls the rule covers the 5th and all
    // later ones.
    rules_.push_back(Rule{op, counts_[op] + 1, INT_MAX, code, 0});
}

// Here nth counts the calls for this option alone, not all setsockopt calls. A times of 0 or less
// means without end, whereas in Fail it gives an empty range.
void FakeNet::FailOption(int32_t option, int nth, int32_t code, int times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const long last = times <= 0 ? INT_MAX : static_cast<long>(nth) + times - 1;
    rules_.push_back(Rule{NetCall::SetSockOpt, nth, last > INT_MAX ? INT_MAX : static_cast<int>(last), code, option});
}

NetSocket FakeNet::OpenSocket(const std::string &ip, uint16_t port)
{
    NetSocket s;
    {
        // The inner block frees the mutex before AdoptSocket locks it again; holding it across
        // that call would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        s = nextHandle_++;
    }
    AdoptSocket(s, ip, port);
    return s;
}

void FakeNet::AdoptSocket(NetSocket s, const std::string &ip, uint16_t port)
{
    const NetAddress bound = FakeAddress(ip, port);
    std::lock_guard<std::mutex> lock(mutex_);
    SocketState &state = sockets_[s];
    state.bound = bound;
    state.broadcast = true;
}

bool FakeNet::IsOpen(NetSocket s) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sockets_.count(s) != 0;
}

std::vector<NetSocket> FakeNet::OpenSockets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<NetSocket> open;
    for (const auto &entry : sockets_)
        open.push_back(entry.first);
    return open;
}

NetAddress FakeNet::BoundAddress(NetSocket s) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const SocketState *state = Find(s);
    // A socket that is not open gives an all-zero address, whose family 0 is also the mark of an
    // unbound one.
    return state == nullptr ? NetAddress{} : state->bound;
}

bool FakeNet::BroadcastPermitted(NetSocket s) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const SocketState *state = Find(s);
    return state != nullptr && state->broadcast;
}

int32_t FakeNet::ReceiveBuffer(NetSocket s) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const SocketState *state = Find(s);
    return state == nullptr ? 0 : state->receiveBuffer;
}

// Datagrams are received in the order delivered. The socket need not be bound, but it must be
// open: otherwise the test fails here instead of the datagram vanishing unnoticed.
void FakeNet::Deliver(NetSocket s, const Bytes &datagram, const std::string &fromIp, uint16_t fromPort)
{
    const NetAddress from = FakeAddress(fromIp, fromPort);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sockets_.find(s);
    if (found == sockets_.end()) {
        ADD_FAILURE() << "Deliver to socket " << s << ", which is not open";
        return;
    }
    found->second.queue.push_back(Datagram{datagram, from});
}

size_t FakeNet::Pending(NetSocket s) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const SocketState *state = Find(s);
    return state == nullptr ? 0 : state->queue.size();
}

std::vector<FakeCall> FakeNet::Calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<FakeCall> FakeNet::Calls(NetCall op) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FakeCall> selected;
    for (const FakeCall &call : calls_) {
        if (call.op == op)
            selected.push_back(call);
    }
    return selected;
}

std::vector<FakeCall> FakeNet::Sends() const
{
    return Calls(NetCall::SendTo);
}

std::vector<FakeCall> FakeNet::SendsOn(NetSocket s) const
{
    std::vector<FakeCall> selected;
    // Works on the copy that Calls returns, so no lock is needed here.
    for (const FakeCall &call : Calls(NetCall::SendTo)) {
        if (call.socket == s)
            selected.push_back(call);
    }
    return selected;
}

int FakeNet::Count(NetCall op) const
{
    return static_cast<int>(Calls(op).size());
}

std::vector<NetCall> FakeNet::Sequence() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<NetCall> sequence;
    for (const FakeCall &call : calls_)
        sequence.push_back(call.op);
    return sequence;
}

// Clears the record only. The counters behind the failure rules run on, so an nth given later
// still counts the calls made before.
void FakeNet::ClearCalls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// Called with the lock held: the code of a rule for the numberth call of op
// (option 0: a rule for every option of setsockopt).
bool FakeNet::RuleFor(NetCall op, int32_t option, int number, int32_t *code) const
{
    // The first matching rule in the order of adding wins. Without a match the code is left as it
    // was, which OpSetSockOpt relies on.
    for (const Rule &rule : rules_) {
        if (rule.op == op && rule.option == option && number >= rule.first && number <= rule.last) {
            *code = rule.code;
            return true;
        }
    }
    return false;
}

// Called with the lock held.
bool FakeNet::Failing(NetCall op, int32_t *code)
{
    // Counts as well as asks, so it must run exactly once per call of an operation; a second query
    // would shift later failures by one.
    return RuleFor(op, 0, ++counts_[op], code);
}

// Called with the lock held, once per setsockopt call.
bool FakeNet::FailingOption(int32_t option, int32_t *code)
{
    return RuleFor(NetCall::SetSockOpt, option, ++optionCounts_[option], code);
}

// Called with the lock held. The reference points into a vector, so it is good only until the lock
// is released or another call is recorded.
FakeCall &FakeNet::Record(NetCall op)
{
    calls_.emplace_back();
    FakeCall &call = calls_.back();
    call.op = op;
    call.when = std::chrono::steady_clock::now();
    return call;
}

// Puts the failure both in the record and in the calling thread's error code. It returns -1 so
// that an operation can fail in one statement.
int32_t FakeNet::Failure(FakeCall &call, int32_t code)
{
    call.result = -1;
    call.error = code;
    lastErrorCode = code;
    return -1;
}

// Called with the lock held, once per call: the failure that a rule sets
// for this call of its operation.
bool FakeNet::FailedByRule(FakeCall &call)
{
    int32_t code = 0;
    if (!Failing(call.op, &code))
        return false;
    Failure(call, code);
    return true;
}

// Called with the lock held: the state of the call's socket; a socket that
// is not open fails the call.
FakeNet::SocketState *FakeNet::StateOf(FakeCall &call)
{
    auto found = sockets_.find(call.socket);
    if (found == sockets_.end()) {
        Failure(call, NetErrorNotSocket);
        return nullptr;
    }
    return &found->second;
}

// Called with the lock held.
const FakeNet::SocketState *FakeNet::Find(NetSocket s) const
{
    auto found = sockets_.find(s);
    return found == sockets_.end() ? nullptr : &found->second;
}

// A rule's failure comes before the check of the socket, as a failing
// system call reports its own error whatever its arguments.
FakeNet::SocketState *FakeNet::Admit(FakeCall &call)
{
    // Null means that the failure is already recorded and the error code set, so the caller only
    // has to return.
    return FailedByRule(call) ? nullptr : StateOf(call);
}

NetSocket FakeNet::OpSocket(int32_t family, int32_t type, int32_t protocol)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::Socket);
    call.family = family;
    call.type = type;
    call.protocol = protocol;
    int32_t code = 0;
    if (net.Failing(NetCall::Socket, &code)) {
        net.Failure(call, code);
        return NoSocket;
    }
    // The counter only goes up, so a closed handle is not given out again and its late use is
    // reported as not a socket.
    const NetSocket s = net.nextHandle_++;
    // Naming the key creates the entry, and having an entry is what makes a socket open.
    net.sockets_[s];
    call.socket = s;
    call.result = static_cast<int32_t>(s);
    return s;
}

int32_t FakeNet::OpSetSockOpt(NetSocket s, int32_t level, int32_t option, const void *value, int32_t length)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::SetSockOpt);
    call.socket = s;
    call.level = level;
    call.option = option;
    call.length = length;
    // Copied ahead of the checks, so the record shows the value of a refused call too.
    if (value != nullptr && length >= 4)
        std::memcpy(&call.value, value, 4);
    int32_t code = 0;
    const bool failing = net.Failing(NetCall::SetSockOpt, &code);
    // Both counters must advance on each call. The general result is therefore taken first, and
    // the option's query stands left of the ||, where it cannot be skipped. If both match, the
    // option's code is used, being written last.
    if (net.FailingOption(option, &code) || failing)
        return net.Failure(call, code);
    SocketState *state = net.StateOf(call);
    if (state == nullptr)
        return NetSocketError;
    if (value == nullptr || length < 4)
        return net.Failure(call, NetErrorFault);
    // Two options change the state; any other is accepted and shows only in the record.
    if (level == NetSolSocket && option == NetSoBroadcast)
        state->broadcast = call.value != 0;
    else if (level == NetSolSocket && option == NetSoRcvBuf)
        state->receiveBuffer = call.value;
    return 0;
}

// An address and port that another socket holds cannot be bound again, as
// without SO_REUSEADDR; port 0 never collides.
int32_t FakeNet::OpBind(NetSocket s, const void *address, int32_t length)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::Bind);
    call.socket = s;
    RecordAddress(call, address, length);
    SocketState *state = net.Admit(call);
    if (state == nullptr)
        return NetSocketError;
    if (address == nullptr || length < NetAddressSize)
        return net.Failure(call, NetErrorFault);
    if (call.address.family != NetAfInet)
        return net.Failure(call, NetErrorFamily);
    // Only addresses that passed the family check are stored, so a family other than 0 means
    // already bound, and a second bind is refused.
    if (state->bound.family != 0)
        return net.Failure(call, NetErrorInvalid);
    if (call.address.address == 0xFFFFFFFFu)
        return net.Failure(call, NetErrorAddressNotAvailable);
    for (const auto &other : net.sockets_) {
        if (other.first != s && other.second.bound.family != 0 && call.address.port != 0 &&
            SameEndpoint(other.second.bound, call.address))
            return net.Failure(call, NetErrorAddressInUse);
    }
    // Port 0 is stored as it is: no free port is chosen, and BoundAddress reports 0.
    state->bound = call.address;
    return 0;
}

int32_t FakeNet::OpSendTo(NetSocket s, const void *data, int32_t length, int32_t flags, const void *address,
                          int32_t addressLength)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::SendTo);
    call.socket = s;
    call.flags = flags;
    // The bytes are copied before the checks, so a refused send can still be examined.
    if (data != nullptr && length > 0)
        call.bytes.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    RecordAddress(call, address, addressLength);
    SocketState *state = net.Admit(call);
    if (state == nullptr)
        return NetSocketError;
    if (address == nullptr || addressLength < NetAddressSize || length < 0)
        return net.Failure(call, NetErrorFault);
    if (call.address.address == 0xFFFFFFFFu && !state->broadcast)
        return net.Failure(call, NetErrorAccess);
    // The datagram goes no further than the record. A reply has to be queued by the test through
    // Deliver.
    call.result = length;
    return length;
}

// As Windows Sockets: an empty set is refused, and so is a set that holds a
// socket which is not open.
int32_t FakeNet::OpSelect(int32_t nfds, NetReadSet *readSet, int32_t seconds, int32_t microseconds)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::Select);
    call.nfds = nfds;
    call.seconds = seconds;
    call.microseconds = microseconds;
    if (readSet != nullptr) {
        // The set is recorded before its count is checked, so the loop also stops at the capacity.
        for (uint32_t k = 0; k < readSet->count && k < NetReadSetCapacity; ++k)
            call.readSet.push_back(readSet->sockets[k]);
    }
    if (net.FailedByRule(call))
        return NetSocketError;
    if (readSet == nullptr || readSet->count == 0 || readSet->count > NetReadSetCapacity)
        return net.Failure(call, NetErrorInvalid);
    for (uint32_t k = 0; k < readSet->count; ++k) {
        if (net.sockets_.count(readSet->sockets[k]) == 0)
            return net.Failure(call, NetErrorNotSocket);
    }
    // The time limit is recorded but not waited for: with nothing queued, the answer 0 comes at
    // once. Queues of 2, 0 and 1 datagrams give the marks 1, 0, 1 and the result 2, since sockets
    // are counted, not datagrams.
    int32_t ready = 0;
    for (uint32_t k = 0; k < readSet->count; ++k) {
        readSet->readable[k] = net.sockets_[readSet->sockets[k]].queue.empty() ? 0 : 1;
        ready += readSet->readable[k];
    }
    call.result = ready;
    return ready;
}

int32_t FakeNet::OpRecvFrom(NetSocket s, void *buffer, int32_t length, int32_t flags, void *address,
                            int32_t *addressLength)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::RecvFrom);
    call.socket = s;
    call.flags = flags;
    call.length = length;
    // Read now, because a successful receive overwrites the caller's value.
    call.addressLength = addressLength != nullptr ? *addressLength : 0;
    SocketState *state = net.Admit(call);
    if (state == nullptr)
        return NetSocketError;
    if (buffer == nullptr || (address != nullptr && (addressLength == nullptr || *addressLength < NetAddressSize)))
        return net.Failure(call, NetErrorFault);
    // A blocking socket would wait here; the fake reports it instead.
    if (state->queue.empty())
        return net.Failure(call, NetWouldBlock);
    Datagram datagram = state->queue.front();
    // Removed before the size check, so a datagram too large for the buffer is lost: 100 bytes
    // into 64 give the message-size error, and the next call gets the next datagram. The record
    // still holds all 100 bytes, while the buffer stays unwritten.
    state->queue.pop_front();
    call.bytes = datagram.bytes;
    call.address = datagram.from;
    if (datagram.bytes.size() > static_cast<size_t>(length < 0 ? 0 : length))
        return net.Failure(call, NetErrorMessageSize);
    // An empty datagram is valid and returns 0; the copy is skipped because an empty vector may
    // have no data pointer.
    if (!datagram.bytes.empty())
        std::memcpy(buffer, datagram.bytes.data(), datagram.bytes.size());
    if (address != nullptr) {
        std::memcpy(address, &datagram.from, sizeof datagram.from);
        *addressLength = NetAddressSize;
    }
    call.result = static_cast<int32_t>(datagram.bytes.size());
    return call.result;
}

int32_t FakeNet::OpCloseSocket(NetSocket s)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::CloseSocket);
    call.socket = s;
    // A scripted failure leaves the socket open with its queue. A real close drops whatever is
    // still queued, and closing again reports not a socket.
    if (net.FailedByRule(call))
        return NetSocketError;
    if (net.sockets_.erase(s) == 0)
        return net.Failure(call, NetErrorNotSocket);
    return 0;
}

int32_t FakeNet::OpLastError(void)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::LastError);
    // Reading does not reset the code, nor does a successful call, so it is meaningful only right
    // after a failure on the same thread.
    call.result = lastErrorCode;
    return lastErrorCode;
}

// Dotted decimal of four numbers only; anything else gives the value of
// "255.255.255.255", as inet_addr does.
uint32_t FakeNet::OpInetAddr(const char *text)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::InetAddr);
    call.text = text != nullptr ? text : "";
    uint32_t address = 0xFFFFFFFFu;
    // Assigned again on failure, so the result does not depend on what a failed parse left in the
    // variable.
    if (text == nullptr || !Ipv4FromText(text, &address))
        address = 0xFFFFFFFFu;
    call.result = static_cast<int32_t>(address);
    return address;
}

// As IP Helper: "too small" with the size needed until a buffer of that
// size is given, then the chain of records written into it. The records
// are the fake's own; their address entries live in the fake.
uint32_t FakeNet::OpGetAdaptersInfo(void *buffer, uint32_t *size)
{
    FakeNet &net = Active();
    std::lock_guard<std::mutex> lock(net.mutex_);
    FakeCall &call = net.Record(NetCall::GetAdaptersInfo);
    call.buffer = buffer != nullptr;
    call.size = size != nullptr ? *size : 0;
    const uint32_t needed =
        net.sizeSet_ ? net.reportedSize_ : static_cast<uint32_t>(net.adapters_.size() * NetAdapterRecordSize);
    int32_t code = 0;
    // Unlike the socket calls, this one returns the error code itself and leaves the thread's last
    // error alone. A scripted "too small" also supplies the size, as the caller needs it to try
    // again.
    if (net.Failing(NetCall::GetAdaptersInfo, &code)) {
        if (static_cast<uint32_t>(code) == NetBufferOverflow && size != nullptr)
            *size = needed;
        call.result = code;
        return static_cast<uint32_t>(code);
    }
    if (size == nullptr) {
        call.result = static_cast<int32_t>(NetInvalidParameter);
        return NetInvalidParameter;
    }
    if (net.adapters_.empty() && !net.sizeSet_) {
        call.result = static_cast<int32_t>(NetNoData);
        return NetNoData;
    }
    // A null buffer is answered with the size even when the given size would do, which serves the
    // usual first query.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        call.result = static_cast<int32_t>(NetBufferOverflow);
        return NetBufferOverflow;
    }
    // As many records as the given bytes hold; a scripted size smaller than
    // the records shortens the chain.
    const size_t fit = *size / sizeof(AdapterRecord);
    // With three adapters and room for two records, two are written and the chain ends after the
    // second.
    const size_t written = net.adapters_.size() < fit ? net.adapters_.size() : fit;
    AdapterRecord *records = static_cast<AdapterRecord *>(buffer);
    for (size_t k = 0; k < written; ++k) {
        const AddressEntry *first = nullptr;
        AddressEntry *previous = nullptr;
        for (const std::string &text : net.adapters_[k].second) {
            // The entry keeps a pointer to this text, and entries point to each other, so both
            // containers must leave their elements in place while growing. Each successful query
            // adds new entries, and those of earlier queries stay readable.
            net.texts_.push_back(text);
            net.entries_.push_back(AddressEntry{nullptr, net.texts_.back().c_str()});
            AddressEntry *entry = &net.entries_.back();
            // Links the addresses in the order they were added; an adapter without addresses keeps
            // a null first entry.
            if (previous != nullptr)
                previous->next = entry;
            else
                first = entry;
            previous = entry;
        }
        // Points into the caller's buffer, so the chain lasts only as long as that buffer and must
        // not be moved.
        records[k].next = k + 1 < written ? &records[k + 1] : nullptr;
        records[k].type = net.adapters_[k].first;
        records[k].first = first;
    }
    call.result = 0;
    return NetAdaptersOk;
}

const void *FakeNet::OpAdapterNext(const void *adapter)
{
    // The functions that walk the chain take no lock and record nothing; they need a non-null
    // record from a successful query.
    return static_cast<const AdapterRecord *>(adapter)->next;
}

uint32_t FakeNet::OpAdapterType(const void *adapter)
{
    return static_cast<const AdapterRecord *>(adapter)->type;
}

const void *FakeNet::OpAdapterFirstAddress(const void *adapter)
{
    return static_cast<const AdapterRecord *>(adapter)->first;
}

const void *FakeNet::OpAddressNext(const void *entry)
{
    return static_cast<const AddressEntry *>(entry)->next;
}

const char *FakeNet::OpAddressText(const void *entry)
{
    // The text belongs to the fake, so the caller must not free it or use it after the fake is
    // gone.
    return static_cast<const AddressEntry *>(entry)->text;
}
