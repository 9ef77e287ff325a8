-- Wireshark dissector for Varnholt's discovery datagrams: the host's
-- discovery requests and acknowledgements and the devices' replies.
--
--   tshark -X lua_script:varnholt.lua -r capture.pcap -V
--   or copy it into the personal plugins folder (see README.md)
--
-- Every datagram starts with a 5-byte header: the packet type, then the
-- transaction number, least significant byte first. Tagged fields follow
-- (tag, length, value), back to back. Requests (type 1) go to UDP port
-- 10000 and are 5 bytes, or 13 with a MAC field naming one device;
-- acknowledgements (type 3) are 5 bytes and go back to the address and
-- port a reply came from. Everything else is read as a reply, by the rules
-- a receiver applies, and a datagram that a receiver refuses is marked
-- malformed through expert info, saying why.
--
-- Every read is checked against the bytes captured first, so no input
-- raises a Lua error.

local proto = Proto("varnholt", "Varnholt discovery")

local DEVICE_PORT = 10000
local DEFAULT_REPLY_PORT = 10001
local HEADER_LEN = 5
-- Receivers read into 150 bytes and discard a longer datagram whole.
local REPLY_LIMIT = 150
-- Receivers keep at most this many bytes of a name.
local NAME_KEPT = 40

local TYPE_REQUEST = 1
local TYPE_ACK = 3

local TAG_NAME, TAG_MAC, TAG_IP, TAG_GROUP, TAG_VALUE5 = 1, 2, 3, 4, 5

local tag_names = {
    [TAG_NAME] = "Name",
    [TAG_MAC] = "MAC address",
    [TAG_IP] = "IPv4 address",
    [TAG_GROUP] = "Group",
    [TAG_VALUE5] = "Value 5",
}

local subtag_names = {
    [6] = "Value 6",
    [7] = "Value 7",
    [8] = "Text 8",
    [9] = "Text 9",
    [16] = "Value 16",
}

local f = {
    type = ProtoField.uint8("varnholt.type", "Packet type", base.DEC),
    packet = ProtoField.string("varnholt.packet", "Packet"),
    transaction = ProtoField.uint32("varnholt.transaction", "Transaction", base.DEC),
    field = ProtoField.none("varnholt.field", "Field"),
    tag = ProtoField.uint8("varnholt.tag", "Tag", base.DEC, tag_names),
    length = ProtoField.uint8("varnholt.length", "Length", base.DEC),
    value = ProtoField.bytes("varnholt.value", "Value"),
    name = ProtoField.string("varnholt.name", "Name"),
    mac = ProtoField.ether("varnholt.mac", "MAC address"),
    mac_text = ProtoField.string("varnholt.mac_text", "MAC address as text"),
    ip = ProtoField.ipv4("varnholt.ip", "IPv4 address"),
    value5 = ProtoField.uint32("varnholt.value5", "Value 5", base.DEC),
    subfield = ProtoField.none("varnholt.subfield", "Sub-field"),
    subtag = ProtoField.uint8("varnholt.subtag", "Sub-tag", base.DEC, subtag_names),
    sublength = ProtoField.uint8("varnholt.sublength", "Sub-field length", base.DEC),
    value6 = ProtoField.uint16("varnholt.value6", "Value 6", base.DEC),
    value7 = ProtoField.uint16("varnholt.value7", "Value 7", base.DEC),
    text8 = ProtoField.string("varnholt.text8", "Text 8"),
    text9 = ProtoField.string("varnholt.text9", "Text 9"),
    value16 = ProtoField.uint32("varnholt.value16", "Value 16", base.DEC),
    skipped = ProtoField.bytes("varnholt.skipped", "Skipped"),
}
proto.fields = {
    f.type, f.packet, f.transaction, f.field, f.tag, f.length, f.value, f.name, f.mac, f.mac_text,
    f.ip, f.value5, f.subfield, f.subtag, f.sublength, f.value6, f.value7, f.text8, f.text9,
    f.value16, f.skipped,
}

local function malformed_expert(abbr, text)
    return ProtoExpert.new("varnholt.malformed." .. abbr, text, expert.group.MALFORMED, expert.severity.ERROR)
end

local e = {
    short = malformed_expert("short", "Shorter than the 5-byte header"),
    oversize = malformed_expert("oversize", "Longer than the 150 bytes a receiver takes"),
    tag = malformed_expert("tag", "Unknown tag"),
    length = malformed_expert("length", "Length not allowed for this tag"),
    truncated = malformed_expert("truncated", "Value runs past the end of the datagram"),
    trailing = malformed_expert("trailing", "Bytes after the last field"),
    value6 = malformed_expert("value6", "No non-zero value 6"),
    name_cut = ProtoExpert.new("varnholt.name_cut", "Name longer than receivers keep",
                               expert.group.PROTOCOL, expert.severity.NOTE),
    group_end = ProtoExpert.new("varnholt.group_end", "Group ends before its last byte",
                                expert.group.PROTOCOL, expert.severity.NOTE),
    type_ignored = ProtoExpert.new("varnholt.type_ignored", "Read as a reply whatever its type",
                                   expert.group.PROTOCOL, expert.severity.NOTE),
    cut = ProtoExpert.new("varnholt.capture_cut", "The capture holds only part of the datagram",
                          expert.group.UNDECODED, expert.severity.WARN),
}
proto.experts = {
    e.short, e.oversize, e.tag, e.length, e.truncated, e.trailing, e.value6,
    e.name_cut, e.group_end, e.type_ignored, e.cut,
}

proto.prefs.reply_port = Pref.uint("Host reply port", DEFAULT_REPLY_PORT,
    "UDP port of the host's sockets: the replies go to it (from port 10000 or another) " ..
    "and the acknowledgements leave from it")

-- One datagram being read: the buffer, the bytes captured, what was found.
local function new_context(tvb, root)
    return { tvb = tvb, len = tvb:len(), wire = tvb:reported_len(), root = root,
             problems = {}, value6 = 0, summary = {}, cut = false }
end

local function u8(ctx, offset)
    return ctx.tvb:range(offset, 1):uint()
end

local function flag(ctx, item, expert_field, text)
    item:add_proto_expert_info(expert_field, text)
    ctx.problems[#ctx.problems + 1] = text
end

local function plural(n, word)
    return string.format("%d %s%s", n, word, n == 1 and "" or "s")
end

-- Sub-fields: a broken length rule, an unknown sub-tag or a value past the
-- group's end only ends the group; the datagram stays acceptable.
local function subfield_fits(subtag, sublen)
    if subtag == 6 or subtag == 7 then return sublen == 2 end
    if subtag == 16 then return sublen == 4 end
    if subtag == 8 then return sublen <= 5 end
    if subtag == 9 then return sublen <= 40 end
    return false
end

local function add_text(ctx, tree, field, offset, n, header)
    if n == 0 then
        return tree:add(field, header, "")
    end
    return tree:add_packet_field(field, ctx.tvb:range(offset, n), ENC_UTF_8)
end

local function store_subfield(ctx, sub, subtag, offset, sublen)
    local header = ctx.tvb:range(offset - 2, 2)
    if subtag == 6 then
        local range = ctx.tvb:range(offset, 2)
        sub:add_le(f.value6, range)
        ctx.value6 = range:le_uint()
    elseif subtag == 7 then
        sub:add_le(f.value7, ctx.tvb:range(offset, 2))
    elseif subtag == 16 then
        sub:add_le(f.value16, ctx.tvb:range(offset, 4))
    else
        add_text(ctx, sub, subtag == 8 and f.text8 or f.text9, offset, sublen, header)
    end
end

local function dissect_group(ctx, item, offset, glen)
    local pos, left = offset, glen
    while left >= 2 do
        local subtag, sublen = u8(ctx, pos), u8(ctx, pos + 1)
        local fits = subfield_fits(subtag, sublen) and 2 + sublen <= left
        local sub = item:add(f.subfield, ctx.tvb:range(pos, fits and 2 + sublen or left))
        sub:set_text(string.format("%s (sub-tag %d, %s)", subtag_names[subtag] or "Unknown sub-field",
                                   subtag, plural(sublen, "byte")))
        sub:add(f.subtag, ctx.tvb:range(pos, 1))
        sub:add(f.sublength, ctx.tvb:range(pos + 1, 1))
        if not fits then
            local why
            if not subtag_names[subtag] then
                why = string.format("unknown sub-tag %d", subtag)
            elseif 2 + sublen > left then
                why = string.format("sub-tag %d announces %s, %s left in the group", subtag,
                                    plural(sublen, "byte"), plural(left - 2, "byte"))
            else
                why = string.format("sub-tag %d with %s", subtag, plural(sublen, "byte"))
            end
            sub:add(f.skipped, ctx.tvb:range(pos, left))
            sub:add_proto_expert_info(e.group_end, string.format(
                "The group ends here (%s): its last %s are skipped", why, plural(left, "byte")))
            return
        end
        store_subfield(ctx, sub, subtag, pos + 2, sublen)
        pos, left = pos + 2 + sublen, left - 2 - sublen
    end
    if left == 1 then
        item:add(f.skipped, ctx.tvb:range(pos, 1))
        item:add_proto_expert_info(e.group_end, "The group ends here: 1 byte is left, a sub-field takes 2")
    end
end

local function check_length(ctx, item, tag, value, len, want)
    if len == want then return true end
    if value then item:add(f.value, value) end
    flag(ctx, item, e.length, string.format("%s field of %s: it takes exactly %s",
                                            tag_names[tag], plural(len, "byte"), plural(want, "byte")))
    return false
end

-- One field of a reply whose value lies within the datagram.
local function dissect_field(ctx, item, tag, offset, len)
    local tvb = ctx.tvb
    local value = len > 0 and tvb:range(offset, len) or nil
    if tag == TAG_NAME then
        if len == 0 then
            flag(ctx, item, e.length, "Empty name: a name takes 1 to 255 bytes")
            return
        end
        item:add_packet_field(f.name, value, ENC_UTF_8)
        ctx.summary.name = value:string(ENC_UTF_8)
        if len > NAME_KEPT then
            item:add_proto_expert_info(e.name_cut, string.format(
                "A name of %d bytes: receivers keep its first %d", len, NAME_KEPT))
        end
    elseif tag == TAG_MAC then
        if check_length(ctx, item, tag, value, len, 6) then
            item:add(f.mac, value)
            local text = value:bytes():tohex()
            item:add(f.mac_text, value, text):set_generated()
            ctx.summary.mac = text
        end
    elseif tag == TAG_IP then
        if check_length(ctx, item, tag, value, len, 4) then
            item:add(f.ip, value)
            ctx.summary.ip = tostring(value:ipv4())
        end
    elseif tag == TAG_GROUP then
        if len == 0 then
            flag(ctx, item, e.length, "Empty group: a group takes 1 to 255 bytes")
            return
        end
        dissect_group(ctx, item, offset, len)
    elseif tag == TAG_VALUE5 then
        if check_length(ctx, item, tag, value, len, 4) then
            item:add_le(f.value5, value)
        end
    else
        if value then item:add(f.value, value) end
        flag(ctx, item, e.tag, string.format("Unknown tag %d: receivers know tags 1 to 5", tag))
    end
end

-- The fields of a reply from offset 5, read the way a receiver reads them:
-- a field needs at least 3 bytes (tag, length, value), and a datagram is
-- only taken when it ends exactly after its last field and carries a
-- non-zero value 6. Reading goes on after a problem whenever the lengths
-- allow it, so that every field is shown.
local function dissect_reply_fields(ctx, tree)
    local tvb = ctx.tvb
    local pos, left = HEADER_LEN, ctx.len - HEADER_LEN
    while left >= 3 do
        local tag, len = u8(ctx, pos), u8(ctx, pos + 1)
        local item = tree:add(f.field, tvb:range(pos, math.min(2 + len, left)))
        item:set_text(string.format("%s (tag %d, %s)", tag_names[tag] or "Unknown field", tag,
                                    plural(len, "byte")))
        item:add(f.tag, tvb:range(pos, 1))
        item:add(f.length, tvb:range(pos + 1, 1))
        pos, left = pos + 2, left - 2
        if len > left then
            if left > 0 then item:add(f.value, tvb:range(pos, left)) end
            if ctx.cut and pos + len <= ctx.wire then
                item:add_proto_expert_info(e.cut, "The rest of this field was not captured")
            else
                flag(ctx, item, e.truncated, string.format("The field announces %s, %s follow",
                                                           plural(len, "byte"), plural(left, "byte")))
            end
            return false
        end
        dissect_field(ctx, item, tag, pos, len)
        pos, left = pos + len, left - len
    end
    if ctx.cut then return false end
    if left > 0 then
        local range = tvb:range(pos, left)
        local item = tree:add(f.skipped, range)
        flag(ctx, item, e.trailing, string.format("%s after the last field (%s): a field takes at least 3",
                                                 plural(left, "byte"), range:bytes():tohex(true, " ")))
    end
    return true
end

local function dissect_reply(ctx, tree, type_item)
    local type_byte = u8(ctx, 0)
    type_item:append_text(" (reply)")
    if type_byte == TYPE_REQUEST or type_byte == TYPE_ACK then
        type_item:add_proto_expert_info(e.type_ignored, string.format(
            "Type %d, but not laid out as a %s: read as a reply, since receivers do not look at the type",
            type_byte, type_byte == TYPE_REQUEST and "request (5 or 13 bytes)" or "acknowledgement (5 bytes)"))
    end
    local ended = dissect_reply_fields(ctx, tree)
    if ended and ctx.value6 == 0 then
        flag(ctx, ctx.root, e.value6,
             "No group with a non-zero value 6 (sub-tag 6): receivers refuse the datagram")
    end
    local s = ctx.summary
    local parts = {}
    for _, v in ipairs({ s.name and ('"' .. s.name .. '"'), s.mac, s.ip }) do
        if v then parts[#parts + 1] = v end
    end
    return #parts > 0 and table.concat(parts, " ") or nil
end

local function dissect_request(ctx, tree, type_item)
    type_item:append_text(" (discovery request)")
    if ctx.wire == HEADER_LEN then
        return "all devices"
    end
    local tvb = ctx.tvb
    local item = tree:add(f.field, tvb:range(HEADER_LEN, 8))
    item:set_text("MAC address of the device asked for (tag 2, 6 bytes)")
    item:add(f.tag, tvb:range(HEADER_LEN, 1))
    item:add(f.length, tvb:range(HEADER_LEN + 1, 1))
    local value = tvb:range(HEADER_LEN + 2, 6)
    item:add(f.mac, value)
    local text = value:bytes():tohex()
    item:add(f.mac_text, value, text):set_generated()
    return "device " .. text
end

local function is_request(ctx)
    if u8(ctx, 0) ~= TYPE_REQUEST then return false end
    if ctx.wire == HEADER_LEN then return true end
    return ctx.wire == 13 and ctx.len == 13 and u8(ctx, 5) == TAG_MAC and u8(ctx, 6) == 6
end

local function set_info(pinfo, ctx, kind, transaction, detail)
    local info = kind
    if transaction then info = info .. ", transaction " .. transaction end
    if detail then info = info .. ": " .. detail end
    if #ctx.problems > 0 then info = info .. " [Malformed: " .. ctx.problems[1] .. "]" end
    pinfo.cols.info:set(info)
end

function proto.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol:set("Varnholt")
    local root
    if tvb:len() > 0 then root = tree:add(proto, tvb:range(0)) else root = tree:add(proto) end
    local ctx = new_context(tvb, root)
    if ctx.len < ctx.wire then
        ctx.cut = true
        root:add_proto_expert_info(e.cut, string.format("The capture holds %d of the datagram's %d bytes",
                                                        ctx.len, ctx.wire))
    end
    if ctx.wire < HEADER_LEN or ctx.len < HEADER_LEN then
        if ctx.len > 0 then root:add(f.value, tvb:range(0)) end
        if ctx.wire < HEADER_LEN then
            flag(ctx, root, e.short, string.format("%s: the header alone takes 5", plural(ctx.wire, "byte")))
        end
        root:add(f.packet, "unknown"):set_generated()
        set_info(pinfo, ctx, "Datagram of " .. plural(ctx.wire, "byte"), nil, nil)
        return ctx.len
    end

    local type_item = root:add(f.type, tvb:range(0, 1))
    local transaction_range = tvb:range(1, 4)
    root:add_le(f.transaction, transaction_range)
    local transaction = transaction_range:le_uint()
    if ctx.wire > REPLY_LIMIT then
        flag(ctx, root, e.oversize, string.format(
            "%d bytes: receivers take at most %d and discard a longer datagram", ctx.wire, REPLY_LIMIT))
    end

    local kind, detail
    if is_request(ctx) then
        kind = "request"
        detail = dissect_request(ctx, root, type_item)
        set_info(pinfo, ctx, "Discovery request", transaction, detail)
    elseif u8(ctx, 0) == TYPE_ACK and ctx.wire == HEADER_LEN then
        kind = "acknowledgement"
        type_item:append_text(" (acknowledgement)")
        set_info(pinfo, ctx, "Acknowledgement", transaction, nil)
    else
        kind = "reply"
        detail = dissect_reply(ctx, root, type_item)
        set_info(pinfo, ctx, "Reply", transaction, detail)
    end
    root:add(f.packet, kind):set_generated()
    root:append_text(", " .. kind)
    return ctx.len
end

-- Requests go to port 10000 and replies come from it; replies from
-- another source port, and the acknowledgements, are seen on the host's
-- port.
local udp_port = DissectorTable.get("udp.port")
local registered_reply_port

local function register_reply_port()
    local port = proto.prefs.reply_port
    if port == registered_reply_port then return end
    if registered_reply_port and registered_reply_port ~= DEVICE_PORT then
        udp_port:remove(registered_reply_port, proto)
    end
    if port > 0 and port <= 65535 and port ~= DEVICE_PORT then
        udp_port:add(port, proto)
    end
    registered_reply_port = port
end

function proto.prefs_changed()
    register_reply_port()
end

udp_port:add(DEVICE_PORT, proto)
register_reply_port()
