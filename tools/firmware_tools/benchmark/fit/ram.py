"""The largest network that fits the chip's RAM, as the linker has it.

At each input width (16, 32, 64 and 128 inputs, the headline at 64) and in
each precision, on the shipped number of examples: two hidden layers are
linked, and since RAM grows linearly with the hidden layer (each node adds
its row of weights, its sum and its activation), the two images' ends of
RAM give the bytes a node takes and a hidden layer that fits the chip's
RAM, never above the edge and less than a period below it (see edge()).
That one and the period above it are linked next, in one build: the last
that links, beside one node more that does not, is the edge. Should the
linker disagree, the next one is tried, a node at a time.

Every network is a target of the firmware build, made by its generator: the
bench writes their descriptions into the build folder (fit_networks.json),
which the build reads when it configures and regenerates itself from; then
it builds their targets and reads the images it made from its manifest.
"""

import contextlib
import fcntl
import itertools
import json
import os
import subprocess
import sys

from firmware_tools.benchmark import derived
from firmware_tools.benchmark.results import FitRow, LinkedImage
from firmware_tools.benchmark.measure import static_facts
from firmware_tools.benchmark.sweep import say
from firmware_tools.elf.image import Image
from firmware_tools.manifest import Manifest
from firmware_tools.network import NetworkImage
from firmware_tools.program import WEIGHTS, memory_map

WIDTHS = (16, 32, 64, 128)
HEADLINE_WIDTH = 64
# The two hidden layers the slope is drawn through: far enough apart that
# the few bytes of padding after the globals cannot round it to another
# whole number of bytes a node.
PROBES = (16, 48)
# The period of the padding between the globals, in hidden nodes: no
# global is aligned to more than a double's 8 bytes (nor does the linker
# script align a section of RAM to more), so an array of the hidden layer's
# size pads as it did at a layer 8 nodes smaller. PROBES lie a whole number
# of periods apart.
PERIOD = 8
# Links after the formula's, at most, before the edge is left unsettled.
ROUNDS = 4
FILE = "fit_networks.json"


def name(features, hidden, examples, program=None):
    """The program the build makes of one network of the fit: the shipped
    program's, or another's (program: "trained"); hidden: H, or a tuple of
    each hidden layer's nodes (a trained program's)."""
    kind = "" if program is None else f"{program}_"
    nodes = "_".join(map(str, hidden)) if isinstance(hidden, tuple) else hidden
    return f"fit_{kind}{features}_{nodes}_x{examples}"


def edge(first, second, ram_end):
    """(bytes a hidden node takes, a hidden layer that fits) from two linked
    networks, each (hidden nodes, where its RAM ends), a whole number of
    PERIODs apart. The padding between globals repeats with the hidden
    layer's size modulo PERIOD, so the ends of RAM of the layers of the
    first one's class (its size modulo PERIOD) lie on one line exactly, the
    first network's end padded as it was; between them a layer's padding
    may differ, up to a few bytes more. RAM's end never falls as the layer
    grows: a layer fits when the next one of the class at or above it ends
    within RAM. The layer given is the largest of the class whose end the
    line puts within RAM: it fits, and the edge lies below the next one of
    the class, which does not."""
    (h1, end1), (h2, end2) = first, second
    per_node = round((end2 - end1) / (h2 - h1))
    if per_node <= 0:
        raise ValueError(f"RAM does not grow with the hidden layer: {first}, {second}")
    on_line = (ram_end - (end1 - per_node * h1)) // per_node
    return per_node, max(0, on_line - (on_line - h1) % PERIOD)


def next_to_link(hidden, links):
    """The hidden layer to link next, or None when the edge is settled:
    links(h) says whether the network of h nodes linked. One that links
    beside one node more that does not is the edge."""
    if not links(hidden):
        return hidden - 1 if hidden > 1 else None
    if links(hidden + 1):
        return hidden + 1
    return None


class Edge:
    """The search at one precision and input width."""

    def __init__(self, precision, features, examples):
        self.precision, self.features, self.examples = precision, features, examples
        self.linked = {}  # hidden nodes: the linked image's facts, or None
        self.per_node = self.formula = self.hidden = None
        self.rounds = 0

    def links(self, hidden):
        return self.linked.get(hidden) is not None

    def wanted(self):
        """The hidden layers to link next: the probes, then the formula's
        and the period above it, then one at a time; nothing once
        settled."""
        if not all(h in self.linked for h in PROBES):
            return list(PROBES)
        if self.formula is None:
            first, second = (self.linked[h] for h in PROBES)
            if first is None or second is None:
                return []  # not even the probes link: no line to draw
            self.per_node, self.formula = edge((PROBES[0], first.ram_end_used),
                                               (PROBES[1], second.ram_end_used),
                                               first.ram_end)
            self.hidden = self.formula
        while True:
            above = PERIOD if self.hidden == self.formula else 1
            todo = [h for h in range(self.hidden, self.hidden + above + 1)
                    if h > 0 and h not in self.linked]
            if todo:
                if self.rounds > ROUNDS:
                    return []
                self.rounds += 1
                return todo
            following = next_to_link(self.hidden, self.links)
            if following is None:
                return []
            self.hidden = following

    def row(self):
        """The fit as the bench reports it: a FitRow."""
        hidden = self.hidden or 0
        facts = self.linked.get(hidden)
        probe = self.linked.get(PROBES[0]) or next((f for f in self.linked.values() if f), None)
        more = {}
        if probe is not None:
            more["ram_for_globals"] = probe.ram_for_globals
        if probe is not None and probe.element_bytes is not None:
            # What the layout of the globals says a node takes, from the
            # element sizes in the images' debug information.
            more["layout_bytes_per_hidden_node"] = derived.bytes_per_hidden_node(
                self.features, probe.element_bytes)
        if facts is not None:
            more.update(ram_left=facts.ram_for_globals - facts.static_ram)
            more.update(weight_bytes=facts.weight_bytes, static_ram=facts.static_ram,
                        flash=facts.flash, linked_static_ram=facts.static_ram,
                        linked_flash=facts.flash, image=facts.image)
        return FitRow(
            precision=self.precision, features=self.features, examples=self.examples,
            outputs=1, largest_hidden=hidden, formula_hidden=self.formula,
            bytes_per_hidden_node=self.per_node,
            probes=[[h, self.linked[h].ram_end_used if self.links(h) else None]
                    for h in PROBES],
            links_at=self.links(hidden) if hidden > 0 else None,
            links_above=self.links(hidden + 1) if hidden + 1 in self.linked else None,
            macs=self.features * hidden + hidden, flash_limit=memory_map().flash.length,
            **more)


def facts_of(path, element_bytes=False):
    """What the fit reads of a linked image (a LinkedImage), or None when it
    did not link: its sections and symbols, and with element_bytes each
    global's bytes an element from its debug information."""
    if not os.path.isfile(path):
        return None
    image = Image(path, debug_info=element_bytes)
    stack = image.address("__stack") - image.address("__stack_limit")
    heap = image.address("__heap_end") - image.address("__heap_start")
    return LinkedImage(
        image=path, static_ram=image.static_ram_bytes, flash=image.flash_bytes,
        weight_bytes=sum(image.symbol(n).size for n in WEIGHTS),
        ram_end_used=image.address("__heap_end"), ram_end=image.address("__ram_end"),
        ram_for_globals=(image.address("__ram_end") - image.address("__stack_limit")
                         - stack - heap),
        element_bytes=(static_facts(NetworkImage(path)).element_bytes if element_bytes
                       else None))


@contextlib.contextmanager
def build_lock(build_dir):
    """The build folder's lock, as make takes it (build/.lock-FOLDER)."""
    path = os.path.join(os.path.dirname(os.path.abspath(build_dir)),
                        f".lock-{os.path.basename(os.path.abspath(build_dir))}")
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def write_networks(build_dir, networks):
    """Writes the fit's networks into the build folder, only when they
    changed: a change makes the build configure again."""
    path = os.path.join(build_dir, FILE)
    text = json.dumps({"networks": networks}, indent=1) + "\n"
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w") as f:
        f.write(text)


def read_networks(build_dir):
    """The fit's networks the build holds now: {name: entry}."""
    try:
        with open(os.path.join(build_dir, FILE)) as f:
            return {n["name"]: n for n in json.load(f)["networks"]}
    except (FileNotFoundError, json.JSONDecodeError, KeyError, TypeError):
        return {}


class Linker:
    """Links networks of the fit as targets of the firmware build."""

    def __init__(self, build_dir, jobs):
        self.build_dir, self.jobs = build_dir, jobs
        # The networks of the last run stay while this one asks for its
        # own: when it asks for the same, the build stays as it is.
        self.networks = read_networks(build_dir)  # name: its entry in FILE
        self.asked = {}

    def add(self, networks, precision, features, hidden, examples, program=None):
        entry = networks.setdefault(name(features, hidden, examples, program), {
            "name": name(features, hidden, examples, program), "features": features,
            "hidden": list(hidden) if isinstance(hidden, tuple) else hidden,
            "examples": examples, "precisions": []})
        if program is not None:
            entry["program"] = program
        if precision not in entry["precisions"]:
            entry["precisions"].append(precision)
            entry["precisions"].sort()

    def write(self, networks):
        write_networks(self.build_dir, sorted(networks.values(), key=lambda n: n["name"]))

    def forget_the_rest(self):
        """Leaves the build only the networks this run asked for; it
        configures again at its next build when others were there."""
        with build_lock(self.build_dir):
            self.write(self.asked)

    def link(self, wanted):
        """{(precision, features, hidden, examples[, program]): facts or
        None} of each wanted network, linked; every network asked for
        before stays in the build, so that asking again builds nothing."""
        for key in wanted:
            self.add(self.networks, *key)
            self.add(self.asked, *key)
        with build_lock(self.build_dir):
            self.write(self.networks)
            # The build configures itself again first when the file changed.
            # A network that does not fit fails to link: the build keeps going.
            built = subprocess.run(["cmake", "--build", self.build_dir, "-j", str(self.jobs),
                                    "--target", "fit_images", "--", "-k", "0"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, errors="replace")
            manifest = Manifest.load(self.build_dir)
        # The element sizes, from the debug information, of the first
        # network at each width and precision.
        found = {}
        for key in wanted:
            elf = manifest.image(name(*key[1:]), key[0]).elf
            found[key] = facts_of(elf, element_bytes=len(key) == 4 and key[2] == PROBES[0])
            # Only the linker's want of room refuses a trained program's
            # network (its generator leaves the fit to the linker): anything
            # else would read as an edge where there is none. The shipped
            # program's generator refuses what cannot fit RAM itself.
            if (found[key] is None and len(key) == 5
                    and not no_room(built.stdout, os.path.basename(elf))):
                raise LinkFailed(f"the fit's {name(*key[1:])} in {key[0]} did not build, and not "
                                 f"for want of flash or RAM: cmake --build {self.build_dir} "
                                 "--target fit_images says why")
        return found


class LinkFailed(RuntimeError):
    """A network of the fit that did not build for another reason than the
    linker's want of flash or RAM."""


# What the linker says of an image that does not fit: a section past its
# region, or the linker script's assertion on RAM (its .ld).
NO_ROOM = ("will not fit in region", "overflowed by", "do not fit in RAM")


def no_room(build_output, elf):
    """Whether ninja's output of a build (FAILED: and the outputs, then the
    command and what it printed) shows elf's link refused for want of flash
    or RAM."""
    found, lines = False, []
    for line in build_output.splitlines():
        if line.startswith("FAILED: "):
            if found:
                break
            found = elf in (os.path.basename(o) for o in line[len("FAILED: "):].split())
        elif found:
            if line.startswith(("[", "ninja: ")):
                break
            lines.append(line)
    return found and any(words in line for line in lines for words in NO_ROOM)


def find(precisions, examples, link, widths=WIDTHS, progress=sys.stderr):
    """The fit rows at each width in each precision; link(wanted) links
    [(precision, features, hidden, examples)] and gives each one's facts,
    or None for one that did not link (Linker.link)."""
    edges = [Edge(p, f, examples) for p in precisions for f in widths]
    for round_ in itertools.count(1):
        wanted = [(e.precision, e.features, h, examples) for e in edges for h in e.wanted()]
        if not wanted:
            break
        what = ("two hidden layers a width, for the bytes a node takes" if round_ == 1
                else "at the edge of RAM")
        say(f"bench: linking {len(wanted)} networks, {what} (round {round_})", progress)
        linked = link(wanted)
        for e in edges:
            for (p, f, h, _), facts in linked.items():
                if (p, f) == (e.precision, e.features):
                    e.linked[h] = facts
    return [e.row() for e in edges]


def headline(fits):
    """{precision: its fit at the headline width}."""
    return {f.precision: f for f in fits if f.features == HEADLINE_WIDTH}
