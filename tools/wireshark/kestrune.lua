-- Kestrune dissector for Wireshark 4.x and tshark.
--
--   tshark -X lua_script:tools/wireshark/kestrune.lua -r capture.pcap
--   wireshark -X lua_script:tools/wireshark/kestrune.lua capture.pcap
--   (or copy the file into Wireshark's personal Lua plugins folder)
--
-- Recognises Kestrune datagrams on any UDP port by a heuristic (version 1, reserved 0, a session
-- id, a known command, a length that suits it), or on the port set in the preferences. It names
-- the header fields and the command by direction, decodes every body, decrypts client data bodies
-- with the key of that session's login seen earlier in the capture (or the key preference), links
-- acknowledgements to what they acknowledge, marks resends, and replays the client's receive
-- window to mark the copies it refuses. Malformed datagrams are flagged, never a dissector error.
--
-- Preferences (Edit > Preferences > Protocols > KESTRUNE, or tshark -o kestrune.NAME:VALUE):
--   port      the server's UDP port (0: the heuristic alone)
--   key       16 hex digits: the key for data whose login is not in the capture
--   show_key  show the login key's bytes (default: only "present, 8 bytes")
--   window    replay the client's receive window (exact for captures taken at the client)

local kestrune = Proto("kestrune", "Kestrune")

local HEADER = 20
local MAX_DATAGRAM = 1024
local WINDOW = 32

---------------------------------------------------------------------------------------------------
-- 32-bit operations: the bit32 library of Lua 5.2, or the same built on Lua 5.3's operators.

local bit = bit32
if bit == nil then
    bit = load([[
        local m = 0xffffffff
        return {
            band = function(a, b) return (a & b) & m end,
            bor = function(a, b) return (a | b) & m end,
            bxor = function(a, b) return (a ~ b) & m end,
            lshift = function(a, n) return (a << n) & m end,
            rshift = function(a, n) return (a & m) >> n end,
            lrotate = function(a, n) a = a & m return ((a << n) | (a >> (32 - n))) & m end,
            rrotate = function(a, n) a = a & m return ((a >> n) | (a << (32 - n))) & m end,
        }]])()
end
local band, bor, bxor, lshift, rshift = bit.band, bit.bor, bit.bxor, bit.lshift, bit.rshift
local lrotate, rrotate = bit.lrotate, bit.rrotate

---------------------------------------------------------------------------------------------------
-- DES without its initial and final permutations, as the library encrypts client bodies: each
-- 8-byte block on its own, L and R read straight from the block, the halves written back as R L.

local PC1 = { 57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27,
    19, 11, 3, 60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61,
    53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4 }
local ROTATIONS = { 1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28 }
local PC2 = { 14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20,
    13, 2, 41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36,
    29, 32 }
local P = { 16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10, 2, 8, 24, 14, 32, 27, 3,
    9, 19, 13, 30, 6, 22, 11, 4, 25 }
local S = {
    { 14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12,
      11, 9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1,
      7, 5, 11, 3, 14, 10, 0, 6, 13 },
    { 15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1,
      10, 6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15,
      4, 2, 11, 6, 7, 12, 0, 5, 14, 9 },
    { 10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
      12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8,
      7, 4, 15, 14, 3, 11, 5, 2, 12 },
    { 7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
      1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13,
      8, 9, 4, 5, 11, 12, 7, 2, 14 },
    { 2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15,
      10, 3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2,
      13, 6, 15, 0, 9, 10, 4, 5, 3 },
    { 12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13,
      14, 0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15,
      10, 11, 14, 1, 7, 6, 0, 8, 13 },
    { 4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5,
      12, 2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10,
      7, 9, 5, 0, 15, 14, 2, 3, 12 },
    { 13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6,
      11, 0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8,
      13, 15, 12, 9, 0, 3, 5, 6, 11 },
}

-- The S-boxes and P folded into one table, indexed by the raw six bits that meet each box.
local SP = {}
do
    local pbox = {}
    for k = 1, 32 do pbox[P[k] - 1] = k - 1 end
    for s = 0, 7 do
        SP[s] = {}
        for i = 0, 63 do
            local row = 2 * band(rshift(i, 5), 1) + band(i, 1)
            local column = band(rshift(i, 1), 15)
            local v = S[s + 1][row * 16 + column + 1]
            local word = 0
            for j = 0, 3 do
                if band(v, lshift(1, 3 - j)) ~= 0 then
                    word = bor(word, lshift(1, 31 - pbox[4 * s + j]))
                end
            end
            SP[s][i] = word
        end
    end
end

-- The sixteen round keys of an 8-byte key (a Lua string), six bits to a byte.
local function key_schedule(key)
    local cd = {}
    for j = 0, 55 do
        local l = PC1[j + 1] - 1
        cd[j] = band(key:byte(math.floor(l / 8) + 1), rshift(128, l % 8)) ~= 0
    end
    local rounds = {}
    for r = 1, 16 do
        local rotated = {}
        for j = 0, 55 do
            local l = j + ROTATIONS[r]
            if (j < 28 and l >= 28) or (j >= 28 and l >= 56) then l = l - 28 end
            rotated[j] = cd[l]
        end
        local k = { 0, 0, 0, 0, 0, 0, 0, 0 }
        for j = 0, 47 do
            if rotated[PC2[j + 1] - 1] then
                local b = math.floor(j / 6) + 1
                k[b] = bor(k[b], rshift(32, j % 6))
            end
        end
        rounds[r] = k
    end
    return rounds
end

-- A capture has few keys and many packets: each key's schedule is made once.
local schedules = {}
local function schedule_of(key)
    local rounds = schedules[key]
    if rounds == nil then
        rounds = key_schedule(key)
        schedules[key] = rounds
    end
    return rounds
end

-- The cipher function in the Lua VM's own arithmetic, with one library call (the XOR into the
-- other half) a round instead of some thirty: a six-bit window of a 32-bit value is a floor
-- division and a remainder; the XOR of two six-bit values is a table look-up; and the eight
-- S-P entries have disjoint bits, so their OR is their sum.
local XOR6 = {}
for a = 0, 63 do
    for b = 0, 63 do XOR6[a * 64 + b] = bxor(a, b) end
end
local SP0, SP1, SP2, SP3, SP4, SP5, SP6, SP7 = SP[0], SP[1], SP[2], SP[3], SP[4], SP[5], SP[6], SP[7]
local TWO31, TWO32 = 2147483648, 4294967296

local function f(r, k)
    local low = r % 2
    local t = (r - low) / 2 + low * TWO31 -- r rotated right by one
    local left = (r * 2) % TWO32 + (r >= TWO31 and 1 or 0) -- r rotated left by one
    -- (t >> n) & 63 for each window: the bits below 2^n go first, then the bits above 2^(n+6)
    return SP0[XOR6[(t - t % 67108864) / 67108864 * 64 + k[1]]]
        + SP1[XOR6[(t % 268435456 - t % 4194304) / 4194304 * 64 + k[2]]]
        + SP2[XOR6[(t % 16777216 - t % 262144) / 262144 * 64 + k[3]]]
        + SP3[XOR6[(t % 1048576 - t % 16384) / 16384 * 64 + k[4]]]
        + SP4[XOR6[(t % 65536 - t % 1024) / 1024 * 64 + k[5]]]
        + SP5[XOR6[(t % 4096 - t % 64) / 64 * 64 + k[6]]]
        + SP6[XOR6[(t % 256 - t % 4) / 4 * 64 + k[7]]]
        + SP7[XOR6[left % 64 * 64 + k[8]]]
end

local function word_at(bytes, i)
    return ((bytes[i] * 256 + bytes[i + 1]) * 256 + bytes[i + 2]) * 256 + bytes[i + 3]
end

-- Undoes the library's encryption of one block: the rounds run backwards, each undoing its XOR.
local function decrypt_block(rounds, bytes, i, out)
    local r = word_at(bytes, i)     -- the block is written as R16 L16
    local l = word_at(bytes, i + 4)
    for round = 16, 1, -1 do
        if round % 2 == 0 then r = bxor(r, f(l, rounds[round]))
        else l = bxor(l, f(r, rounds[round])) end
    end
    local n = #out
    for _, w in ipairs({ l, r }) do
        out[n + 1] = (w - w % 16777216) / 16777216
        out[n + 2] = (w % 16777216 - w % 65536) / 65536
        out[n + 3] = (w % 65536 - w % 256) / 256
        out[n + 4] = w % 256
        n = n + 4
    end
end

-- The first `blocks` 8-byte blocks of a string of bytes, decrypted: a table of byte values.
local function decrypt(rounds, raw, blocks)
    local bytes = { raw:byte(1, blocks * 8) }
    local out = {}
    for b = 0, blocks - 1 do decrypt_block(rounds, bytes, b * 8 + 1, out) end
    return out
end

local function hex_of(values)
    local parts = {}
    for i, v in ipairs(values) do parts[i] = string.format("%02x", v) end
    return table.concat(parts)
end

local function key_from_hex(text)
    if text == nil or not text:match("^%x+$") or #text ~= 16 then return nil end
    return (text:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
end

---------------------------------------------------------------------------------------------------
-- Fields.

local CLIENT, SERVER = "client → server", "server → client"
local CLIENT_COMMANDS = { [1] = "ack", [2] = "login", [3] = "logout", [4] = "keep-alive", [5] = "data" }
local SERVER_COMMANDS = { [2] = "login reply", [4] = "keep-alive reply", [6] = "data" }

local pf = {
    version = ProtoField.uint16("kestrune.version", "Version"),
    reserved = ProtoField.uint32("kestrune.reserved", "Reserved", base.HEX),
    session = ProtoField.uint32("kestrune.session", "Session id"),
    seq = ProtoField.uint16("kestrune.seq", "Sequence number"),
    ack = ProtoField.uint16("kestrune.ack", "Acknowledges"),
    command = ProtoField.uint16("kestrune.command", "Command"),
    command_name = ProtoField.string("kestrune.command_name", "Command name"),
    user = ProtoField.uint32("kestrune.user", "User id"),
    direction = ProtoField.string("kestrune.direction", "Direction"),

    acked_seq = ProtoField.uint16("kestrune.acked_seq", "Acknowledged server packet"),
    key_length = ProtoField.uint16("kestrune.login.key_length", "Key length"),
    key = ProtoField.string("kestrune.login.key", "Key"),
    key_bytes = ProtoField.bytes("kestrune.login.key_bytes", "Key"),
    login_zero = ProtoField.uint32("kestrune.login.zero", "Constant field (0)"),
    login_one = ProtoField.uint16("kestrune.login.one", "Constant field (1)"),
    login_tail = ProtoField.uint32("kestrune.login.tail", "Last field"),
    reply_code = ProtoField.uint8("kestrune.login_reply.code", "Reply code"),
    keepalive_value = ProtoField.uint32("kestrune.keepalive_reply.value", "Value"),

    encrypted = ProtoField.bytes("kestrune.data.encrypted", "Encrypted body"),
    decrypted = ProtoField.bytes("kestrune.data.decrypted", "Decrypted body"),
    key_source = ProtoField.string("kestrune.data.key_source", "Key"),
    code1 = ProtoField.uint16("kestrune.data.code1", "Code 1"),
    code2 = ProtoField.uint16("kestrune.data.code2", "Code 2"),
    length = ProtoField.uint16("kestrune.data.length", "Block length"),
    block = ProtoField.bytes("kestrune.data.block", "Block"),
    fill = ProtoField.uint16("kestrune.data.fill", "Fill (zero bytes up to whole cipher blocks)"),
    trailing = ProtoField.bytes("kestrune.data.trailing", "Bytes after the block (ignored)"),
    extra = ProtoField.bytes("kestrune.extra", "Bytes after the body (ignored)"),

    acked_frame = ProtoField.framenum("kestrune.acked_frame", "Acknowledges frame", base.NONE, frametype.ACK),
    acked_in = ProtoField.framenum("kestrune.acked_in", "Acknowledged in frame", base.NONE, frametype.RESPONSE),
    ack_result = ProtoField.string("kestrune.ack_result", "Acknowledgement"),
    resend_of = ProtoField.framenum("kestrune.resend_of", "Resend of frame", base.NONE, frametype.DUP_ACK),
    window = ProtoField.string("kestrune.window", "Client's receive window"),
    dropped = ProtoField.string("kestrune.dropped", "Refused before the window"),
    copy_of = ProtoField.framenum("kestrune.copy_of", "Copy of frame", base.NONE, frametype.DUP_ACK),
    malformed = ProtoField.string("kestrune.malformed", "Malformed"),
}
kestrune.fields = pf

local function expert_group(name, fallback) return expert.group[name] or expert.group[fallback] end
local ef = {
    malformed = ProtoExpert.new("kestrune.malformed.expert", "Malformed datagram",
        expert.group.MALFORMED, expert.severity.ERROR),
    cut = ProtoExpert.new("kestrune.cut", "Body cut short", expert.group.MALFORMED, expert.severity.WARN),
    wrong_key = ProtoExpert.new("kestrune.wrong_key", "Decrypted body does not fit: wrong key?",
        expert_group("DECRYPTION", "UNDECODED"), expert.severity.WARN),
    no_key = ProtoExpert.new("kestrune.no_key", "No key for this body",
        expert_group("DECRYPTION", "UNDECODED"), expert.severity.NOTE),
    resend = ProtoExpert.new("kestrune.resend.expert", "Resend", expert.group.SEQUENCE, expert.severity.NOTE),
    refused = ProtoExpert.new("kestrune.refused", "Refused by the client",
        expert.group.SEQUENCE, expert.severity.WARN),
    unknown = ProtoExpert.new("kestrune.unknown_command", "Unknown command",
        expert.group.PROTOCOL, expert.severity.WARN),
    ignored_ack = ProtoExpert.new("kestrune.ack_ignored", "Acknowledges nothing the client still waits for",
        expert.group.SEQUENCE, expert.severity.NOTE),
}
kestrune.experts = { ef.malformed, ef.cut, ef.wrong_key, ef.no_key, ef.resend, ef.refused,
    ef.unknown, ef.ignored_ack }

kestrune.prefs.port = Pref.uint("Server UDP port", 0, "The server's port (0: recognise by heuristic only)")
kestrune.prefs.key = Pref.string("Key (16 hex digits)", "",
    "Decrypts client data whose login is not in the capture")
kestrune.prefs.show_key = Pref.bool("Show the login key", false,
    "Show the key bytes of login packets instead of \"present, 8 bytes\"")
kestrune.prefs.window = Pref.bool("Replay the client's receive window", true,
    "Mark server packets the client refuses (exact for captures taken at the client)")

local registered_port = 0
function kestrune.prefs_changed()
    local udp = DissectorTable.get("udp.port")
    if registered_port ~= 0 then udp:remove(registered_port, kestrune) end
    registered_port = kestrune.prefs.port
    if registered_port ~= 0 then udp:add(registered_port, kestrune) end
end

---------------------------------------------------------------------------------------------------
-- What the capture has shown so far, per conversation (the two endpoints); and per frame, what
-- the first pass concluded, so that a frame looks the same however often it is dissected again.

-- talks_to: for each client endpoint, the server it sent to last; it drops whatever else comes.
local conversations, frames, talks_to = {}, {}, {}

function kestrune.init()
    conversations, frames, talks_to = {}, {}, {}
end

local function endpoint(address, port) return tostring(address) .. ":" .. port end

local function new_window() return { expected = 0, bits = 0, floor = 0, wrapped = false, wrap_floor = 0 } end

local function conversation_of(a, b)
    local id = a < b and (a .. " " .. b) or (b .. " " .. a)
    local c = conversations[id]
    if c == nil then
        c = { server = nil, session = nil, logins = {}, logged_in = {}, queue = {}, client_sent = {},
              server_sent = {}, acked = {}, window = new_window() }
        conversations[id] = c
    end
    return c
end

-- Which way a datagram goes: the port preference, what the conversation has shown, or what this
-- datagram says for itself (the same code means different things each way).
local function direction_of(pinfo, c, tvb, h, src, dst)
    local port = kestrune.prefs.port
    if port ~= 0 then
        if pinfo.dst_port == port then return CLIENT end
        if pinfo.src_port == port then return SERVER end
    end
    if c.server == dst then return CLIENT end
    if c.server == src then return SERVER end
    local n = tvb:len()
    local cmd, ack = h.command, h.ack
    local guess
    if ack ~= 0 or cmd == 6 then guess = SERVER
    elseif cmd == 1 or cmd == 3 or cmd == 5 then guess = CLIENT
    elseif cmd == 2 then guess = (n >= 22 and tvb(20, 2):uint() == 8) and CLIENT or SERVER
    elseif cmd == 4 then guess = n == HEADER and CLIENT or SERVER end
    if guess ~= nil then c.server = guess == CLIENT and dst or src end
    return guess
end

-- The client's receive window, step for step as the library runs it. After a wrap, the run that
-- wrapped (from wrap_floor to 65535) was received whole: none of it may seed the window again, nor
-- may the upper half; 1 always may.
local function in_wrapped_run(w, s) return w.wrapped and s >= w.wrap_floor end

local function kept_from_seeding(w, s)
    return w.wrapped and w.expected == 0 and s ~= 1 and (in_wrapped_run(w, s) or s >= 0x8000)
end

local function received_before(w, s)
    if w.expected == 0 then return in_wrapped_run(w, s) end
    if s < w.expected then return s >= w.floor end
    if s == w.expected then return false end
    if s >= w.expected + WINDOW then return s >= w.expected + 0x4000 and in_wrapped_run(w, s) end
    return band(w.bits, lshift(1, s - w.expected)) ~= 0
end

local function check_window(w, s)
    local base = w.expected
    if s >= base + WINDOW or s < base then return false end
    if s == base then
        repeat
            w.bits = rshift(w.bits, 1)
            base = base + 1
        until band(w.bits, 1) == 0
        w.expected = base % 65536
        if w.expected == 0 then
            w.wrapped = true
            w.wrap_floor = w.floor
        end
        return true
    end
    local b = lshift(1, s - base)
    if band(w.bits, b) ~= 0 then return false end
    w.bits = bor(w.bits, b)
    return true
end

-- Returns "unnumbered" (seq 0 skips the window), "accepted", "copy" (received before: the client
-- acknowledges it again) or "outside" (never received: refused without an acknowledgement).
local function window_verdict(w, s)
    if s == 0 then return "unnumbered" end
    if w.expected == 0 then
        if kept_from_seeding(w, s) then return received_before(w, s) and "copy" or "outside" end
        w.expected, w.floor = s, s
    end
    if check_window(w, s) then return "accepted" end
    return received_before(w, s) and "copy" or "outside"
end

-- First pass over a frame: the analysis that depends on earlier frames.
local function analyse(pinfo, tvb, c, dir, h, src, dst)
    local a = { dir = dir }
    if dir == nil then return a end
    if dir == CLIENT then
        talks_to[src] = dst
        if h.version ~= 1 then return a end
        if h.command == 2 and tvb:len() >= 32 and not c.logged_in[h.session] then
            -- A login starts the session afresh: new id, empty queue, empty window, new key.
            -- (Its resends carry the same session id and start nothing.)
            c.logged_in[h.session] = true
            c.session = h.session
            c.queue, c.window = {}, new_window()
            if tvb(20, 2):uint() == 8 then
                c.logins[h.session] = { key = tvb(22, 8):raw(), frame = pinfo.number }
            end
        elseif c.session == nil then
            c.session = h.session
        end
        if h.command == 1 then
            local sent = (c.server_sent[h.session] or {})[h.seq]
            a.acked_frame = sent and sent.frame
            local key = h.session * 65536 + h.seq
            a.copy_of = c.acked[key]
            if c.acked[key] == nil then c.acked[key] = pinfo.number end
        else
            -- Numbered packets, 0 included: after a wrap the library numbers one packet 0, which
            -- no acknowledgement can name, and sends it three times.
            -- The datagram's bytes tell a resend (the same bytes) from a new packet under a
            -- number that has come round: kept as they are, not as hex, which would double them.
            local bytes = tvb:raw()
            local sent = c.client_sent[h.session] or {}
            c.client_sent[h.session] = sent
            local earlier = sent[h.seq]
            if earlier and earlier.bytes == bytes then a.resend_of = earlier.frame
            else sent[h.seq] = { frame = pinfo.number, bytes = bytes } end
            if h.command == 3 then c.queue = {} -- sent once; the queue is emptied right after it
            elseif h.command == 2 or h.command == 4 or h.command == 5 then
                c.queue[h.seq] = pinfo.number
            end
        end
        local login = c.logins[h.session]
        if login then a.key, a.key_frame = login.key, login.frame end
    else
        -- The client's checks in their order: the sender, the version, the session.
        if talks_to[dst] ~= nil and talks_to[dst] ~= src then
            a.dropped = "from another sender than the client's server (dropped without a word)"
            return a
        end
        if c.session == nil then c.session = h.session end
        if h.version ~= 1 then return a end
        if h.session ~= c.session then
            a.dropped = "not the client's current session (\"packet does not belong to this session.\")"
            return a
        end
        if h.ack ~= 0 then
            local queued = c.queue[h.ack]
            if queued then
                a.acked_frame, a.ack_result = queued, "ACKed"
                c.queue[h.ack] = nil
            else
                local sent = (c.client_sent[h.session] or {})[h.ack]
                a.acked_frame, a.ack_result = sent and sent.frame, "ignored"
            end
        end
        -- The latest frame with each number is what the client's acknowledgement answers; the
        -- first with the same bytes is what a resend repeats.
        local bytes = tvb:raw()
        local sent = c.server_sent[h.session] or {}
        c.server_sent[h.session] = sent
        local earlier = sent[h.seq]
        if h.seq ~= 0 and earlier and earlier.bytes == bytes then
            a.resend_of = earlier.first
            earlier.frame = pinfo.number
        else
            sent[h.seq] = { frame = pinfo.number, first = pinfo.number, bytes = bytes }
        end
        if kestrune.prefs.window then a.window = window_verdict(c.window, h.seq) end
    end
    -- The way back, shown when the acknowledged frame is dissected again (in Wireshark, or with
    -- tshark -2).
    local target = a.acked_frame and frames[a.acked_frame]
    if target and target.acked_in == nil then target.acked_in = pinfo.number end
    return a
end

---------------------------------------------------------------------------------------------------
-- Bodies.

local function malformed(tree, item_tree, text)
    item_tree:add(pf.malformed, text):set_generated()
    item_tree:add_proto_expert_info(ef.malformed, text)
end

local function add_extra(tree, tvb, from)
    if tvb:len() > from then tree:add(pf.extra, tvb(from)) end
end

local function login_body(tvb, tree)
    local n = tvb:len()
    if n < 22 then
        tree:add_proto_expert_info(ef.cut, "Login body of " .. (n - HEADER) .. " bytes: no key block")
        return
    end
    local key_length = tvb(20, 2):uint()
    tree:add(pf.key_length, tvb(20, 2))
    if key_length ~= 8 or n < 30 then
        tree:add_proto_expert_info(ef.malformed, "Key block of " .. key_length .. " bytes where 8 belong")
        return
    end
    if kestrune.prefs.show_key then tree:add(pf.key_bytes, tvb(22, 8))
    else tree:add(pf.key, tvb(22, 8), "present, 8 bytes") end
    if n >= 34 then tree:add(pf.login_zero, tvb(30, 4)) end
    if n >= 36 then tree:add(pf.login_one, tvb(34, 2)) end
    if n >= 40 then tree:add(pf.login_tail, tvb(36, 4)) end
    if n < 40 then tree:add_proto_expert_info(ef.cut, "Login body of " .. (n - HEADER) .. " bytes, not 20") end
    add_extra(tree, tvb, 40)
end

-- Codes, length and block of a data body (client data once decrypted, server data as sent).
-- Returns whether the block fitted.
local function data_fields(body, tree, from_server)
    local n = body:len()
    -- The client reads a field that is not there as 0.
    local function field(f, at)
        if n >= at + 2 then return tree:add(f, body(at, 2)) end
        if from_server then
            local item = tree:add(f, 0)
            item:set_generated()
            item:append_text(" (missing: read as 0)")
        end
    end
    field(pf.code1, 0)
    field(pf.code2, 2)
    if n < 6 then
        field(pf.length, 4)
        return n == 0 or from_server
    end
    local length = body(4, 2):uint()
    local item = tree:add(pf.length, body(4, 2))
    if 6 + length > n then
        item:add_proto_expert_info(ef.cut, "The length field says " .. length .. " bytes, " ..
            (n - 6) .. " follow (the client delivers a null block)")
        return false
    end
    if length > 0 then tree:add(pf.block, body(6, length))
    else item:append_text(" (empty block)") end
    return true, 6 + length
end

local function client_data(tvb, pinfo, tree, a)
    local n = tvb:len() - HEADER
    if n == 0 then
        tree:add_proto_expert_info(ef.cut, "Data packet without a body")
        return
    end
    local wire = tvb(HEADER)
    tree:add(pf.encrypted, wire)
    local blocks = math.floor(n / 8)
    if n % 8 ~= 0 then
        tree:add_proto_expert_info(ef.cut, "Body of " .. n .. " bytes is not whole 8-byte cipher blocks")
    end
    local key, source = a.key, nil
    if key then source = "from the login in frame " .. a.key_frame end
    if key == nil then
        key = key_from_hex(kestrune.prefs.key)
        if key then source = "from the key preference" end
    end
    if key == nil then
        tree:add_proto_expert_info(ef.no_key, "No login of this session in the capture and no key preference")
        return
    end
    tree:add(pf.key_source, source):set_generated()
    if blocks == 0 then return end
    local clear = decrypt(schedule_of(key), tvb:raw(HEADER, blocks * 8), blocks)
    local body = ByteArray.new(hex_of(clear)):tvb("Decrypted body")
    local sub = tree:add(pf.decrypted, body())
    sub:set_generated()
    local fits, used = data_fields(body, sub, false)
    local fill_ok = fits and used ~= nil and blocks * 8 - used < 8
    if fill_ok then
        for i = used + 1, blocks * 8 do fill_ok = fill_ok and clear[i] == 0 end
        sub:add(pf.fill, body(used), blocks * 8 - used)
    end
    if not fill_ok then
        sub:add_proto_expert_info(ef.wrong_key, "The decrypted codes, length and fill do not fit the body: wrong key?")
    end
    if n % 8 ~= 0 then tree:add(pf.extra, tvb(HEADER + blocks * 8)) end
    pinfo.cols.info:append(string.format(" codes %d %d len %d", clear[1] * 256 + clear[2],
        clear[3] * 256 + clear[4], (clear[5] or 0) * 256 + (clear[6] or 0)))
end

local function server_data(tvb, pinfo, tree)
    local body = tvb(HEADER):tvb()
    local fits, used = data_fields(body, tree, true)
    if fits and used and used < body:len() then tree:add(pf.trailing, body(used)) end
    if body:len() >= 6 then
        pinfo.cols.info:append(string.format(" codes %d %d len %d", body(0, 2):uint(), body(2, 2):uint(),
            body(4, 2):uint()))
    end
end

---------------------------------------------------------------------------------------------------
-- The dissector.

-- Whether this run wants items of ours: a tree that is shown, or a filter, column or tap that
-- names one of our fields (the protocol then counts as referenced too).
local handle = nil
local function wanted(tree)
    if handle == nil then handle = Dissector.get("kestrune") end
    return tree:referenced(handle) -- true as well where the tree is shown
end

-- The header's fields, read from one copy of its 20 bytes (a range per field costs more).
local function header_of(tvb)
    local v1, v2, _, _, _, _, s1, s2, s3, s4, q1, q2, a1, a2, c1, c2 = tvb:raw(0, 16):byte(1, 16)
    return { version = v1 * 256 + v2, session = ((s1 * 256 + s2) * 256 + s3) * 256 + s4,
             seq = q1 * 256 + q2, ack = a1 * 256 + a2, command = c1 * 256 + c2 }
end

-- The Info column, from the header, the first pass's analysis and (for data) the first bytes of
-- the body: the same text whether or not a tree is built.
local function info_of(tvb, h, a, name)
    local dir = a.dir
    local info = (dir == SERVER and "S→C " or "C→S ") .. name
    if h.command == 1 and dir == CLIENT then info = info .. " of " .. h.seq
    elseif h.seq ~= 0 then info = info .. " seq " .. h.seq end
    if h.ack ~= 0 then info = info .. " ack " .. h.ack end
    if h.version ~= 1 then return info end
    if a.copy_of then info = info .. " (again)" end
    if a.resend_of then info = info .. " [resend of " .. a.resend_of .. "]" end
    if a.window == "copy" or a.window == "outside" then info = info .. " [refused: " .. a.window .. "]" end
    return info
end

-- The Info column's last words about a body that no tree shows: a login reply's code, the codes
-- and length of the server's data.
local function body_summary(tvb, h, a)
    local n = tvb:len()
    if a.dir == SERVER then
        if h.command == 2 then
            return " code " .. (n > HEADER and tvb:raw(HEADER, 1):byte() or 0)
        elseif h.command == 6 and n >= HEADER + 6 then
            local b = { tvb:raw(HEADER, 6):byte(1, 6) }
            return string.format(" codes %d %d len %d", b[1] * 256 + b[2], b[3] * 256 + b[4],
                b[5] * 256 + b[6])
        end
    end
    -- A client's data body stays encrypted: it is decrypted only where its tree or one of its
    -- fields (a filter, a column) is asked for, and decryption is most of what it costs.
    return ""
end

local function dissect(tvb, pinfo, tree)
    local n = tvb:len()
    pinfo.cols.protocol = "KESTRUNE"
    if n < HEADER then
        pinfo.cols.info = "Datagram of " .. n .. " bytes"
        local root = tree:add(kestrune, tvb())
        malformed(tree, root, "Datagram of " .. n .. " bytes, shorter than the 20-byte header " ..
            "(the client drops it: \"packet size is too small\")")
        return n
    end
    local h = header_of(tvb)
    local a = frames[pinfo.number]
    if a == nil then
        local src, dst = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
        local c = conversation_of(src, dst)
        a = analyse(pinfo, tvb, c, direction_of(pinfo, c, tvb, h, src, dst), h, src, dst)
        frames[pinfo.number] = a
    end
    local dir = a.dir
    local names = dir == SERVER and SERVER_COMMANDS or CLIENT_COMMANDS
    local name = names[h.command] or ("unknown command " .. h.command)
    local info = info_of(tvb, h, a, name)

    -- A run that shows no tree and asks for no field of ours (tshark's summary lines, the packet
    -- list) needs the Info column alone: no item is made and no body decrypted.
    if not wanted(tree) then
        pinfo.cols.info = h.version == 1 and info .. body_summary(tvb, h, a) or info
        return n
    end
    pinfo.cols.info = info

    local root = tree:add(kestrune, tvb())
    root:add(pf.direction, dir or "unknown"):set_generated()
    root:add(pf.version, tvb(0, 2))
    root:add(pf.reserved, tvb(2, 4))
    root:add(pf.session, tvb(6, 4))
    local seq_item = root:add(pf.seq, tvb(10, 2))
    if h.seq == 0 then seq_item:append_text(" (unnumbered)")
    elseif h.command == 1 and dir == CLIENT then seq_item:append_text(" (the server packet acknowledged)") end
    local ack_item = root:add(pf.ack, tvb(12, 2))
    if h.ack == 0 then ack_item:append_text(" (nothing acknowledged)") end
    root:add(pf.command, tvb(14, 2)):append_text(" (" .. name .. ")")
    root:add(pf.command_name, name):set_generated()
    root:add(pf.user, tvb(16, 4))
    root:append_text(", " .. (dir or "direction unknown") .. ", " .. name)

    if n > MAX_DATAGRAM then
        malformed(tree, root, "Datagram of " .. n .. " bytes, longer than 1024 (a receive error to the client)")
    end
    if h.version ~= 1 then
        malformed(tree, root, "Version " .. h.version .. ", not 1 (refused: \"malformed packet.\")")
        return n
    end
    if a.dropped then
        root:add(pf.dropped, a.dropped):set_generated()
        root:add_proto_expert_info(ef.refused, "Refused by the client: " .. a.dropped)
    end

    -- Links between frames.
    if a.acked_frame then root:add(pf.acked_frame, a.acked_frame):set_generated() end
    if a.acked_in then root:add(pf.acked_in, a.acked_in):set_generated() end
    if a.ack_result then
        root:add(pf.ack_result, a.ack_result):set_generated()
        if a.ack_result == "ignored" then
            root:add_proto_expert_info(ef.ignored_ack, "Packet " .. h.ack ..
                " is no longer in the client's send queue (\"ACK packet " .. h.ack .. " is ignored\")")
        end
    end
    if a.copy_of then root:add(pf.copy_of, a.copy_of):set_generated() end
    if a.resend_of then
        root:add(pf.resend_of, a.resend_of):set_generated()
        root:add_proto_expert_info(ef.resend, "Resend of frame " .. a.resend_of)
    end
    if a.window then
        root:add(pf.window, a.window):set_generated()
        if a.window == "copy" or a.window == "outside" then
            local why = a.window == "copy" and "a copy of a packet it has (acknowledged again)"
                or "outside the window (not acknowledged)"
            root:add_proto_expert_info(ef.refused, "Refused by the client's window: " .. why ..
                " (\"packet " .. h.seq .. " is duplicated\")")
        end
    end

    -- The body.
    local body = root:add(kestrune, tvb(HEADER), "Body (" .. (n - HEADER) .. " bytes)")
    if dir == CLIENT then
        if h.command == 1 then
            body:add(pf.acked_seq, tvb(10, 2)):set_generated()
            add_extra(body, tvb, HEADER)
        elseif h.command == 2 then login_body(tvb, body)
        elseif h.command == 3 or h.command == 4 then add_extra(body, tvb, HEADER)
        elseif h.command == 5 then client_data(tvb, pinfo, body, a)
        else body:add_proto_expert_info(ef.unknown, "Command " .. h.command .. " is not a client command") end
    elseif dir == SERVER then
        if h.command == 2 then
            if n > HEADER then body:add(pf.reply_code, tvb(HEADER, 1))
            else body:add(pf.reply_code, 0):set_generated() end
            pinfo.cols.info:append(" code " .. (n > HEADER and tvb(HEADER, 1):uint() or 0))
            add_extra(body, tvb, HEADER + 1)
        elseif h.command == 4 then
            if n >= 24 then body:add(pf.keepalive_value, tvb(HEADER, 4)) end
            add_extra(body, tvb, 24)
        elseif h.command == 6 then server_data(tvb, pinfo, body)
        else
            body:add_proto_expert_info(ef.unknown, "Command " .. h.command ..
                " is not a server command (the client prints \"unknown cmd " .. h.command .. "\")")
        end
    end
    return n
end

function kestrune.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree)
end

-- Lengths each command can have: the header alone for ack and logout, the fixed login, a login
-- reply or keep-alive reply of a few bytes, data in whole cipher blocks from the client.
local function plausible(n, cmd)
    if cmd == 1 or cmd == 3 then return n == HEADER end
    if cmd == 2 then return n == 40 or n <= HEADER + 4 end
    if cmd == 4 then return n == HEADER or n == HEADER + 4 end
    if cmd == 5 then return n >= HEADER + 8 and (n - HEADER) % 8 == 0 end
    if cmd == 6 then return true end
    return false
end

local function heuristic(tvb, pinfo, tree)
    local n = tvb:len()
    if n < HEADER or n > MAX_DATAGRAM then return false end
    if tvb(0, 2):uint() ~= 1 or tvb(2, 4):uint() ~= 0 or tvb(6, 4):uint() == 0 then return false end
    if not plausible(n, tvb(14, 2):uint()) then return false end
    -- From now on the whole conversation is ours, short and malformed datagrams included.
    pinfo.conversation = kestrune
    dissect(tvb, pinfo, tree)
    return true
end
kestrune:register_heuristic("udp", heuristic)
