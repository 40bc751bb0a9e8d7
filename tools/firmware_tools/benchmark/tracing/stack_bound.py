"""A static bound on the stack: the deepest chain of frames the call graph
allows from the reset handler.

Our own functions come with GCC's call graph and the stack usage it computed
for each (-fcallgraph-info=su, one .ci file per object). The C library and
libgcc come without: their frames are estimated from the image's
disassembly, adding up every instruction in the function that lowers the
stack pointer (push, vpush, stmdb sp!, sub sp, a store with pre-decrement of
sp) as if all of them ran on one path, which can only overestimate; their
calls are the bl, b.w and b instructions that leave the function. A tail call
counts as if the caller's frame were still there, again erring high. An
indirect call (blx to a register, or GCC's __indirect_call) may reach any
function whose address the image keeps in its initialised data or its init
arrays, such as the put function of a stdio stream.
"""

import glob
import os
import re

from firmware_tools.benchmark.results import Frame, StackBound
from firmware_tools.elf.disassembly import CALL, DIRECT_JUMP, branch_target, operation
from firmware_tools.elf.map import archive_member, input_sections, map_path

SU = "-fstack-usage"
ESTIMATED = "estimated from the disassembly"
INDIRECT = "__indirect_call"

# --- GCC's call graph -------------------------------------------------------

_NODE = re.compile(r'^node: \{ title: "([^"]*)" label: "([^"]*)"')
_EDGE = re.compile(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
_USAGE = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


def symbol_of(title):
    """A .ci title names a function by its assembler name; a function local
    to its file carries the file's name in front, up to a colon."""
    return title.rsplit(":", 1)[-1]


def parse_callgraph_info(text):
    """({symbol: (frame bytes, qualifier)}, [(caller, callee)]) from a .ci
    file; the functions defined in it have a frame, the ones they call in
    other files do not."""
    frames, edges = {}, []
    for line in text.splitlines():
        node = _NODE.match(line)
        if node:
            usage = _USAGE.search(node.group(2))
            if usage:
                frames[symbol_of(node.group(1))] = (int(usage.group(1)), usage.group(2))
            continue
        edge = _EDGE.match(line)
        if edge:
            edges.append((symbol_of(edge.group(1)), symbol_of(edge.group(2))))
    return frames, edges


def callgraph_files(map_text, build_dir):
    """The .ci files of the objects an image was linked from, as its map
    names them: an object's beside it, an archive member's under the
    archive's folder. Objects from outside the build folder have none."""
    files = set()
    for _, _, _, obj in input_sections(map_text):
        member = archive_member(obj)
        if member:
            archive, member = member
            if os.path.isabs(archive):
                continue
            pattern = os.path.join(build_dir, os.path.dirname(archive), "**",
                                   os.path.splitext(member)[0] + ".ci")
            files.update(glob.glob(pattern, recursive=True))
        elif not os.path.isabs(obj):
            path = os.path.join(build_dir, os.path.splitext(obj)[0] + ".ci")
            if os.path.exists(path):
                files.add(path)
    return sorted(files)


# --- the disassembly ----------------------------------------------------------

def _registers(text):
    """How many registers a list such as {r4-r7, lr} or {d8-d9} names."""
    count = 0
    for part in text.strip("{} ").split(","):
        part = part.strip()
        span = re.match(r"^[a-z]+(\d+)-[a-z]+(\d+)$", part)
        count += int(span.group(2)) - int(span.group(1)) + 1 if span else 1
    return count


def frame_estimate(instructions):
    """(bytes, dynamic) that a function's instructions take off the stack,
    every decrement of sp added up; dynamic when sp is lowered by a
    register's value, which no static bound covers."""
    total, dynamic = 0, False
    for instruction in instructions:
        op, operands = operation(instruction), instruction.operands
        if op == "push" or (op == "stmdb" and operands.startswith("sp!")):
            total += 4 * _registers(operands[operands.index("{"):])
        elif op == "vpush" or (op == "vstmdb" and operands.startswith("sp!")):
            regs = operands[operands.index("{"):]
            total += (8 if "d" in regs else 4) * _registers(regs)
        elif op in ("sub", "subw") and re.match(r"^sp, (sp, )?", operands):
            amount = re.match(r"^sp, (?:sp, )?#(\d+)$", operands)
            if amount:
                total += int(amount.group(1))
            else:
                dynamic = True
        elif re.match(r"^(str|strd|vstr)", op) and re.search(r"\[sp, #-(\d+)\]!$", operands):
            total += int(re.search(r"\[sp, #-(\d+)\]!$", operands).group(1))
    return total, dynamic


def calls_of(instructions, start, end):
    """(calls, jumps, indirect) of a function whose code runs from start to
    end: the targets of its branches with link, the targets of its branches
    that leave the function, and whether it calls through a register."""
    calls, jumps, indirect = [], [], False
    for instruction in instructions:
        op = operation(instruction)
        address = branch_target(instruction)
        if address is None:
            if CALL.match(op) and re.match(r"^(r\d+|ip|lr|sl|fp|sb)$", instruction.operands):
                indirect = True
            continue
        if CALL.match(op):
            calls.append(address)
        elif DIRECT_JUMP.match(op) and not start <= address < end:
            jumps.append(address)
    return calls, jumps, indirect


# --- the bound ----------------------------------------------------------------

class Node:
    """A function in the call graph. shares: functions whose code it jumps
    into past their entry (libgcc's double division and multiplication end
    in common code), which runs on the frame already there."""

    def __init__(self, name, frame, source, calls=(), indirect=False, dynamic=False,
                 shares=()):
        self.name, self.frame, self.source = name, frame, source
        self.calls, self.indirect, self.dynamic = list(calls), indirect, dynamic
        self.shares = list(shares)


def merge_shared_code(nodes):
    """The graph with each function standing for the code it can jump into:
    its frame the largest of theirs, its calls all of theirs."""
    merged = {}
    for key, node in nodes.items():
        seen, todo = {key}, [key]
        while todo:
            for other in nodes[todo.pop()].shares:
                if other in nodes and other not in seen:
                    seen.add(other)
                    todo.append(other)
        group = [nodes[k] for k in sorted(seen)]
        merged[key] = Node(
            node.name, max(n.frame for n in group), node.source,
            sorted({c for n in group for c in n.calls} - {key}),
            any(n.indirect for n in group), any(n.dynamic for n in group))
    return merged


def worst_path(nodes, root, indirect_targets=()):
    """(bytes, [nodes from root to the deepest leaf], recursive names) for a
    call graph {key: Node} whose calls are keys. A call that closes a cycle
    is left out and its functions reported: the bound then holds only for
    one pass through the cycle."""
    memo, on_path, recursive = {}, set(), set()

    def deepest(key):
        if key in memo:
            return memo[key]
        node = nodes[key]
        on_path.add(key)
        best = None
        callees = list(node.calls) + (list(indirect_targets) if node.indirect else [])
        for callee in callees:
            if callee not in nodes:
                continue
            if callee in on_path:
                recursive.update({node.name, nodes[callee].name})
                continue
            depth, path = deepest(callee)
            if best is None or depth > best[0]:
                best = (depth, path)
        on_path.discard(key)
        best = best or (0, [])
        memo[key] = (node.frame + best[0], [key] + best[1])
        return memo[key]

    depth, path = deepest(root)
    return depth, path, sorted(recursive)


def build_graph(index, instructions, callgraph):
    """{start address: Node} for every function of the image.

    index: the image's FunctionIndex; instructions: its disassembly,
    [Instruction]; callgraph: (frames, edges) merged from the image's .ci
    files."""
    frames, edges = callgraph
    functions = index.functions
    symbols = {name: f.start for f in functions for name in f.names}
    gcc_calls = {}
    for caller, callee in edges:
        gcc_calls.setdefault(caller, []).append(callee)
    nodes = {}
    i = 0
    ordered = sorted(instructions, key=lambda instruction: instruction.address)
    for function in functions:
        while i < len(ordered) and ordered[i].address < function.start:
            i += 1
        j = i
        body = []
        while j < len(ordered) and ordered[j].address < function.end:
            body.append(ordered[j])
            j += 1
        known = next((n for n in function.names if n in frames), None)
        if known is not None:
            frame, qualifier = frames[known]
            calls = [symbols[c] for c in gcc_calls.get(known, []) if c in symbols]
            nodes[function.start] = Node(
                function.name, frame, SU, calls,
                indirect=INDIRECT in gcc_calls.get(known, []),
                dynamic=qualifier != "static")
        else:
            frame, dynamic = frame_estimate(body)
            called, jumped, indirect = calls_of(body, function.start, function.end)
            calls, shares = set(), set()
            for address in called:
                if index.at(address) is not None:
                    calls.add(index.at(address).start)
            for address in jumped:
                target = index.at(address)
                if target is not None:
                    # A jump to an entry is a tail call; past it, shared code.
                    (calls if address == target.start else shares).add(target.start)
            nodes[function.start] = Node(function.name, frame, ESTIMATED, sorted(calls),
                                         indirect, dynamic, sorted(shares))
    return nodes


def indirect_targets(image, function_starts):
    """Functions whose address the image stores in initialised data or its
    init arrays: what a call through a pointer can reach."""
    words = b""
    for section in image.sections:
        if section.name in (".data", ".tdata") and section.has_contents:
            words += image.initial_bytes(section.address, section.size)
    for first, last in (("__preinit_array_start", "__preinit_array_end"),
                        ("__init_array_start", "__init_array_end"),
                        ("__fini_array_start", "__fini_array_end")):
        if first in image.symbols and last in image.symbols:
            start, end = image.symbols[first].value, image.symbols[last].value
            if end > start:
                words += image.initial_bytes(start, end - start)
    starts = set(function_starts)
    found = set()
    for offset in range(0, len(words) - 3, 4):
        value = int.from_bytes(words[offset:offset + 4], "little")
        if value & 1 and value & ~1 in starts:
            found.add(value & ~1)
    return sorted(found)


def image_bound(image, build_dir, root="Reset_Handler"):
    """The static bound of an image (an Image) built in build_dir with call
    graphs, as a StackBound: bytes, the deepest path with each frame and
    where its size comes from, the functions an indirect call may reach, any
    recursion, and how often the disassembly's estimate agrees with
    -fstack-usage on the functions that have both."""
    with open(map_path(image)) as f:
        files = callgraph_files(f.read(), build_dir)
    frames, edges = {}, []
    for path in files:
        with open(path) as f:
            more_frames, more_edges = parse_callgraph_info(f.read())
        frames.update(more_frames)
        edges += more_edges
    index, names, instructions = image.functions, image.demangled, image.disassembly
    graph = build_graph(index, instructions, (frames, edges))
    targets = indirect_targets(image, [f.start for f in index.functions])
    merged = merge_shared_code(graph)
    start = index.named(root).start
    depth, path, recursive = worst_path(merged, start, targets)
    reached, todo = {start}, [start]
    while todo:
        node = merged[todo.pop()]
        for callee in node.calls + (targets if node.indirect else []):
            if callee in merged and callee not in reached:
                reached.add(callee)
                todo.append(callee)
    agree = checked = 0
    for function in index.functions:
        node = graph[function.start]
        if node.source == SU:
            body = [i for i in instructions if function.start <= i.address < function.end]
            checked += 1
            agree += frame_estimate(body)[0] == node.frame
    return StackBound(
        bound=depth,
        path=[Frame(function=names.get(graph[k].name, graph[k].name), frame=graph[k].frame,
                    source=graph[k].source) for k in path],
        estimated_on_path=[names.get(graph[k].name, graph[k].name) for k in path
                           if graph[k].source == ESTIMATED],
        indirect_targets=[names.get(graph[k].name, graph[k].name) for k in targets],
        recursive=recursive,
        dynamic=sorted(names.get(graph[k].name, graph[k].name) for k in reached
                       if merged[k].dynamic),
        functions_reached=len(reached),
        callgraph_files=len(files),
        estimator_agrees_with_stack_usage=[agree, checked],
        image=image.path,
    )
