#!/usr/bin/env python3
"""Writes src/cipher/des_sbox_circuits.h: the eight DES S-boxes as circuits of AND, OR, XOR and
AND-NOT gates, for the bitsliced cipher. Each circuit is searched here from the S-box's truth
table, the way such circuits are usually found: an output is built from gates already made where
it can be (one gate from any two existing ones), and otherwise split on one input into two halves,
each of which only has to be right where that input has its value (the rest is "don't care").

Usage: scripts/make_des_sbox_circuits.py > src/cipher/des_sbox_circuits.h
The search is deterministic; the output is checked against the S-boxes before it is written.
"""
import itertools
import re
import sys

FULL = (1 << 64) - 1


def read_sboxes(path):
    text = open(path).read()
    body = text[text.index("kSBoxes[8][4][16] = {"):]
    numbers = [int(n) for n in re.findall(r"\b\d+\b", body.split("};\n", 1)[0])[3:]]
    assert len(numbers) == 8 * 4 * 16, len(numbers)
    return [[numbers[s * 64 + r * 16:s * 64 + r * 16 + 16] for r in range(4)] for s in range(8)]


def output_tables(box):
    """Truth table of each of the 4 outputs over the raw 6-bit input x (a1 = bit 5 ... a6 = bit 0);
    output 0 is the most significant bit of the S-box value."""
    tables = [0, 0, 0, 0]
    for x in range(64):
        row = ((x >> 4) & 2) | (x & 1)
        value = box[row][(x >> 1) & 15]
        for j in range(4):
            if value & (8 >> j):
                tables[j] |= 1 << x
    return tables


INPUTS = [sum(1 << x for x in range(64) if x & (32 >> i)) for i in range(6)]


class Circuit:
    def __init__(self):
        self.gates = [("in", i, None, INPUTS[i]) for i in range(6)]

    def copy(self):
        c = Circuit()
        c.gates = list(self.gates)
        return c

    def add(self, op, a, b):
        ta = self.gates[a][3]
        tb = self.gates[b][3] if b is not None else 0
        table = {"and": ta & tb, "or": ta | tb, "xor": ta ^ tb, "andnot": ~ta & tb & FULL,
                 "not": ~ta & FULL}[op]
        self.gates.append((op, a, b, table))
        return len(self.gates) - 1

    def find(self, target, mask):
        for i, g in enumerate(self.gates):
            if (g[3] ^ target) & mask == 0:
                return i
        return None

    def find_pair(self, target, mask):
        t = target & mask
        tables = [g[3] for g in self.gates]
        # XOR: a ^ b == t on the mask.
        seen = {}
        for i, ti in enumerate(tables):
            seen.setdefault(ti & mask, i)
        for i, ti in enumerate(tables):
            j = seen.get((ti ^ t) & mask)
            if j is not None and j != i:
                return ("xor", i, j)
        covers = [i for i, ti in enumerate(tables) if (ti & t) == t]           # 1 wherever t is
        inside = [i for i, ti in enumerate(tables) if (ti & mask & ~t) == 0]   # 0 wherever t is not
        disjoint = [i for i, ti in enumerate(tables) if (ti & t) == 0]
        for i, j in itertools.combinations(covers, 2):
            if (tables[i] & tables[j] & mask) == t:
                return ("and", i, j)
        for i, j in itertools.combinations(inside, 2):
            if ((tables[i] | tables[j]) & mask) == t:
                return ("or", i, j)
        for j in covers:
            for i in disjoint:
                if (~tables[i] & tables[j] & mask) == t:
                    return ("andnot", i, j)
        return None


def build(c, target, mask, free, depth):
    """A gate of c equal to target wherever mask is set; free: inputs not yet split on."""
    g = c.find(target, mask)
    if g is not None:
        return g
    pair = c.find_pair(target, mask)
    if pair is not None:
        return c.add(*pair)
    inverse = c.find(~target & FULL, mask)
    if inverse is not None and (depth > 0 or not free):
        return c.add("not", inverse, None)
    best = None
    choices = free if depth < 2 else free[:1] if depth > 3 else free[:3]
    for v in choices:
        rest = [w for w in free if w != v]
        for side in (0, 1):
            trial = c.copy()
            sel = INPUTS[v] if side == 0 else ~INPUTS[v] & FULL
            # base is right where the selector is 0; the correction, ANDed with the selector,
            # mends the other half.
            base = build(trial, target, mask & ~sel & FULL, rest, depth + 1)
            fix = build(trial, target ^ trial.gates[base][3], mask & sel, rest, depth + 1)
            if side == 0:
                sel_fix = trial.add("and", v, fix)
            else:
                sel_fix = trial.add("andnot", v, fix)
            out = trial.add("xor", base, sel_fix)
            if best is None or len(trial.gates) < len(best[0].gates):
                best = (trial, out)
    c.gates = best[0].gates
    return best[1]


def circuit_for(box):
    tables = output_tables(box)
    best = None
    for order in itertools.permutations(range(4)):
        c = Circuit()
        outs = [None] * 4
        for j in order:
            outs[j] = build(c, tables[j], FULL, list(range(6)), 0)
        if best is None or len(prune(c, outs)) < len(prune(best[0], best[1])):
            best = (c, outs)
    c, outs = best
    for j in range(4):
        assert c.gates[outs[j]][3] == tables[j]
    return c, outs, tables


def prune(c, outs):
    used = set()
    stack = list(outs)
    while stack:
        i = stack.pop()
        if i in used:
            continue
        used.add(i)
        g = c.gates[i]
        if g[0] != "in":
            stack.append(g[1])
            if g[2] is not None:
                stack.append(g[2])
    return sorted(used)


def emit(s, c, outs):
    keep = prune(c, outs)
    name = {i: f"a{i + 1}" for i in range(6)}
    lines = []
    for i in keep:
        op, a, b, _ = c.gates[i]
        if op == "in":
            continue
        name[i] = f"x{len(lines)}"
        if op == "not":
            expr = f"~{name[a]}"
        elif op == "andnot":
            expr = f"andNot({name[a]}, {name[b]})"
        else:
            expr = f"{name[a]} {dict(AND='&', OR='|', XOR='^')[op.upper()]} {name[b]}"

        lines.append(f"    const V {name[i]} = {expr};")
    for j, o in enumerate(outs):
        lines.append(f"    out{j + 1} ^= {name[o]};")
    gates = len(lines) - 4
    head = (f"// S{s + 1}: {gates} gates.\n"
            f"template <class V>\n"
            f"inline void s{s + 1}(V a1, V a2, V a3, V a4, V a5, V a6, V& out1, V& out2, V& out3,\n"
            f"               V& out4) {{")
    return head + "\n" + "\n".join(lines) + "\n}\n", gates


def check(c, outs, tables):
    for j in range(4):
        assert c.gates[outs[j]][3] == tables[j]


def main():
    here = __file__.rsplit("/", 2)[0] if "/" in __file__ else "."
    boxes = read_sboxes(f"{here}/src/cipher/des_tables.h")
    parts, counts = [], []
    for s, box in enumerate(boxes):
        c, outs, tables = circuit_for(box)
        check(c, outs, tables)
        text, gates = emit(s, c, outs)
        parts.append(text)
        counts.append(gates)
        print(f"S{s + 1}: {gates} gates", file=sys.stderr)
    print("// Generated by scripts/make_des_sbox_circuits.py from the S-boxes in des_tables.h; do not edit.")
    print("// The eight DES S-boxes as gate circuits for the bitsliced cipher: each input and output is one")
    print("// bit of many blocks at once. a1 is the first of the six input bits (the row's high bit), a6 the")
    print("// last; out1 is the most significant bit of the S-box value. Each output is XORed into its")
    print(f"// destination. Gates: {' '.join(map(str, counts))} ({sum(counts)} in all).")
    print("// V needs &, |, ^ and andNot(a, b) = ~a & b.")
    print("#pragma once")
    print()
    print("namespace des {")
    print()
    print("\n".join(parts), end="")
    print()
    print("} // namespace des")


if __name__ == "__main__":
    main()
