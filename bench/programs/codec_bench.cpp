// The codec against the floor of a pass over the same bytes: every decode
// and encode case has a memcpy of its own length beside it, so the report
// can give each as a ratio to that copy from one run. Each case also
// counts the heap allocations made inside its timed loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "protocol/codec.h"

namespace {

typedef std::vector<uint8_t> Bytes;

void Append(Bytes &out, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes)
        out.push_back(b);
}

void AppendText(Bytes &out, uint8_t tag, const std::string &text)
{
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(text.size()));
    for (char c : text)
        out.push_back(static_cast<uint8_t>(c));
}

void AppendGroup(Bytes &out, const Bytes &group)
{
    out.push_back(TagGroup);
    out.push_back(static_cast<uint8_t>(group.size()));
    for (uint8_t b : group)
        out.push_back(b);
}

// The shortest datagram that decodes: header, then a group holding only
// sub-field 6 with a non-zero value.
Bytes MinimalReply()
{
    Bytes d;
    Append(d, {2, 0x10, 0x20, 0x30, 0x40});  // type 2, transaction
    Append(d, {4, 4, 6, 2, 1, 0});           // group: value6 = 1
    return d;
}

// What a device usually sends: a short name, MAC and IP address, and a
// group with every sub-field.
Bytes TypicalReply()
{
    Bytes d;
    Append(d, {2, 0x10, 0x20, 0x30, 0x40});
    AppendText(d, 1, "Pump 1");                           // name
    Append(d, {2, 6, 0x02, 0x56, 0x48, 0x00, 0x0A, 0x01});  // MAC
    Append(d, {3, 4, 198, 18, 10, 11});                   // IP address
    Bytes group;
    Append(group, {6, 2, 7, 0});                          // value6 = 7
    Append(group, {7, 2, 2, 0});                          // value7 = 2
    AppendText(group, 8, "PV-1");                         // text8
    AppendText(group, 9, "Hall A");                       // text9
    Append(group, {16, 4, 0x78, 0x56, 0x34, 0x12});       // value16
    AppendGroup(d, group);
    return d;
}

// The largest reply the library accepts, 150 bytes: a 58-byte name (cut
// to 40), every field and every sub-field at its longest.
Bytes FullReply(uint16_t value6 = 23, size_t nameLength = 58)
{
    Bytes d;
    Append(d, {2, 0x10, 0x20, 0x30, 0x40});
    AppendText(d, 1, std::string(nameLength, 'N'));
    Append(d, {2, 6, 0x02, 0x56, 0x48, 0x00, 0x14, 0x03});
    Append(d, {3, 4, 198, 18, 20, 23});
    Append(d, {5, 4, 1, 2, 3, 4});                        // value5
    Bytes group;
    Append(group, {6, 2, static_cast<uint8_t>(value6), static_cast<uint8_t>(value6 >> 8)});
    Append(group, {7, 2, 0xff, 0xff});
    AppendText(group, 8, "abcde");
    AppendText(group, 9, std::string(40, 'T'));
    Append(group, {16, 4, 0xff, 0xff, 0xff, 0xff});
    AppendGroup(d, group);
    return d;
}

// Rejected datagrams, from the cheapest rejection to the dearest.
Bytes RequestDatagram()  // a discovery request, as the sockets see their own
{
    return Bytes{1, 0x10, 0x20, 0x30, 0x40};
}

Bytes UnknownTagFirst()  // the typical reply whose first tag is unknown
{
    Bytes d = TypicalReply();
    d[5] = 7;
    return d;
}

Bytes TrailingBytes()  // 148 bytes of fields walked, then 2 bytes too few for another
{
    Bytes d = FullReply(23, 56);
    Append(d, {1, 1});
    return d;
}

Bytes Value6Zero()  // 150 bytes that walk to the end and fail the end rule
{
    return FullReply(0);
}

struct DecodeCase {
    const char *name;
    Bytes (*make)();
    int expected;
};

const DecodeCase DecodeCases[] = {
    {"minimal", MinimalReply, 0},
    {"typical", TypicalReply, 0},
    {"full150", [] { return FullReply(); }, 0},
    {"reject_request", RequestDatagram, -1},
    {"reject_unknown_tag", UnknownTagFirst, -1},
    {"reject_trailing", TrailingBytes, -1},
    {"reject_value6_zero", Value6Zero, -1},
};

// Allocations inside the timed loop, per iteration; -1 when nothing counts.
void ReportAllocations(benchmark::State &state, uint64_t before)
{
    const uint64_t made = AllocHook_Count() - before;
    state.counters["allocs_per_op"] =
        AllocHook_Available() ? static_cast<double>(made) / static_cast<double>(state.iterations()) : -1.0;
}

void Decode(benchmark::State &state, const DecodeCase *c)
{
    const Bytes datagram = c->make();
    const uint8_t *data = datagram.data();
    const int32_t length = static_cast<int32_t>(datagram.size());
    PacketFields fields;
    std::memset(&fields, 0, sizeof fields);
    if (DecodePacket(data, length, &fields) != c->expected) {
        state.SkipWithError("the datagram does not decode as it should");
        return;
    }
    // The decoder writes only what the datagram carries, so decoding the
    // same datagram again into the same record gives the same result.
    const uint64_t before = AllocHook_Count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        int32_t result = DecodePacket(data, length, &fields);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
    state.counters["bytes"] = length;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// What the reply poll does per datagram: clear the record, then decode.
void ClearAndDecode(benchmark::State &state, const DecodeCase *c)
{
    const Bytes datagram = c->make();
    const uint8_t *data = datagram.data();
    const int32_t length = static_cast<int32_t>(datagram.size());
    PacketFields fields;
    const uint64_t before = AllocHook_Count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        std::memset(&fields, 0, sizeof fields);
        int32_t result = DecodePacket(data, length, &fields);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
    state.counters["bytes"] = length;
}

// A second floor for the replies: the copies the decoder cannot avoid,
// each value once into its field, with the places worked out beforehand.
// What the decoder costs beyond this is the walk over tags and lengths.
struct ValueCopy {
    size_t from;
    uint8_t *to;
    size_t size;
};

void PlanCopies(const Bytes &d, PacketFields *f, std::vector<ValueCopy> *plan)
{
    auto field = [&](uint8_t tag) -> uint8_t * {
        switch (tag) {
        case TagName: return reinterpret_cast<uint8_t *>(f->name);
        case TagMac: return f->mac;
        case TagIpAddress: return reinterpret_cast<uint8_t *>(&f->ipAddress);
        case TagValue5: return reinterpret_cast<uint8_t *>(&f->tag5Value);
        default: return nullptr;
        }
    };
    auto subField = [&](uint8_t tag) -> uint8_t * {
        switch (tag) {
        case SubTagValue6: return reinterpret_cast<uint8_t *>(&f->groupValue6);
        case SubTagValue7: return reinterpret_cast<uint8_t *>(&f->groupValue7);
        case SubTagText8: return reinterpret_cast<uint8_t *>(f->groupText8);
        case SubTagText9: return reinterpret_cast<uint8_t *>(f->groupText9);
        case SubTagValue16: return reinterpret_cast<uint8_t *>(&f->groupValue16);
        default: return nullptr;
        }
    };
    plan->push_back({1, reinterpret_cast<uint8_t *>(&f->transaction), 4});
    size_t at = PacketHeaderSize;
    while (at + 2 <= d.size()) {
        const uint8_t tag = d[at];
        const size_t length = d[at + 1];
        if (tag == TagGroup) {
            size_t sub = at + 2;
            while (sub + 2 <= at + 2 + length) {
                plan->push_back({sub + 2, subField(d[sub]), d[sub + 1]});
                sub += 2 + d[sub + 1];
            }
        } else {
            plan->push_back({at + 2, field(tag), tag == TagName && length > 40 ? size_t{40} : length});
        }
        at += 2 + length;
    }
}

void CopyValues(benchmark::State &state, const DecodeCase *c)
{
    const Bytes datagram = c->make();
    PacketFields fields;
    std::memset(&fields, 0, sizeof fields);
    std::vector<ValueCopy> plan;
    PlanCopies(datagram, &fields, &plan);
    const uint8_t *data = datagram.data();
    const uint64_t before = AllocHook_Count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        for (const ValueCopy &copy : plan)
            std::memcpy(copy.to, data + copy.from, copy.size);
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
    state.counters["bytes"] = static_cast<double>(datagram.size());
    state.counters["values"] = static_cast<double>(plan.size());
}

struct EncodeCase {
    const char *name;
    int32_t packetType;
    bool withMac;
    int32_t expectedLength;
};

const EncodeCase EncodeCases[] = {
    {"request", PacketDiscoveryRequest, false, 5},
    {"request_mac", PacketDiscoveryRequest, true, 13},
    {"ack", PacketAcknowledgement, false, 5},
};

void Encode(benchmark::State &state, const EncodeCase *c)
{
    PacketFields fields;
    std::memset(&fields, 0, sizeof fields);
    fields.packetType = c->packetType;
    fields.transaction = 0x40302010;
    if (c->withMac) {
        const uint8_t mac[6] = {0x02, 0x56, 0x48, 0xAB, 0x28, 0x0C};
        std::memcpy(fields.mac, mac, sizeof mac);
    }
    uint8_t buffer[PacketBufferSize];
    int32_t length = 0;
    if (EncodePacket(buffer, sizeof buffer, &length, &fields) != 0 || length != c->expectedLength) {
        state.SkipWithError("the packet does not encode as it should");
        return;
    }
    const uint64_t before = AllocHook_Count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(&fields);
        int32_t result = EncodePacket(buffer, sizeof buffer, &length, &fields);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
    state.counters["bytes"] = length;
}

// The floor: one copy of the same number of bytes. The length is a run-time
// value, as the received length is, so the copy is the C library's.
void Copy(benchmark::State &state)
{
    const int64_t length = state.range(0);
    uint8_t source[PacketBufferSize];
    uint8_t destination[PacketBufferSize];
    for (int64_t i = 0; i < PacketBufferSize; ++i)
        source[i] = static_cast<uint8_t>(i * 7);
    const uint64_t before = AllocHook_Count();
    for (auto _ : state) {
        size_t size = static_cast<size_t>(length);
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(source);
        std::memcpy(destination, source, size);
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, before);
    state.counters["bytes"] = static_cast<double>(length);
}

int RegisterAll()
{
    std::vector<int64_t> lengths;
    auto note = [&](int64_t n) {
        for (int64_t l : lengths)
            if (l == n)
                return;
        lengths.push_back(n);
    };
    for (const DecodeCase &c : DecodeCases) {
        benchmark::RegisterBenchmark((std::string("Decode/") + c.name).c_str(), Decode, &c);
        note(static_cast<int64_t>(c.make().size()));
    }
    for (const DecodeCase &c : DecodeCases) {
        if (c.expected != 0)
            continue;
        benchmark::RegisterBenchmark((std::string("ClearAndDecode/") + c.name).c_str(), ClearAndDecode, &c);
        benchmark::RegisterBenchmark((std::string("CopyValues/") + c.name).c_str(), CopyValues, &c);
    }
    for (const EncodeCase &c : EncodeCases) {
        benchmark::RegisterBenchmark((std::string("Encode/") + c.name).c_str(), Encode, &c);
        note(c.expectedLength);
    }
    for (int64_t l : lengths)
        benchmark::RegisterBenchmark("Memcpy", Copy)->Arg(l);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::AddCustomContext("alloc_hook", AllocHook_Available() ? "counting" : "unavailable");
    benchmark::AddCustomContext("packet_fields_size", std::to_string(sizeof(PacketFields)));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
