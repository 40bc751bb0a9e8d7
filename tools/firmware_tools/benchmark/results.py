"""The benchmark's results, as they travel from measure, the fit and the
sweep through targets, card, report and plot into the JSON document: one
dataclass each, every field required (a row's precision among them), and
each written to JSON by to_json(): its fields in order, a field listed in
OMITTED_WHEN_NONE left out while it is None."""

import dataclasses


def to_json(value):
    """value in JSON's types: a record by its to_json(), lists and dicts
    element by element."""
    if dataclasses.is_dataclass(value):
        return value.to_json()
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value


class Record:
    """What every result shares: to_json()."""

    OMITTED_WHEN_NONE = ()

    def to_json(self):
        return {f.name: to_json(getattr(self, f.name)) for f in dataclasses.fields(self)
                if not (f.name in self.OMITTED_WHEN_NONE and getattr(self, f.name) is None)}


# --- one image ---------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class FunctionCount(Record):
    """One function's part of a run (profiling.attribute): its name shown
    and its symbol, the object and group it came from, the instructions run
    in it, its calls (how often its first instruction ran) and its share of
    the run; with callees, for a run kept in order (inclusive)."""

    name: str
    symbol: str
    object: str | None
    group: str
    instructions: int
    calls: int
    share: float
    inclusive: int | None = None
    inclusive_share: float | None = None

    OMITTED_WHEN_NONE = ("inclusive", "inclusive_share")


@dataclasses.dataclass(frozen=True)
class FunctionShare(Record):
    """A function among the heaviest of a run."""

    name: str
    instructions: int
    share: float


@dataclasses.dataclass(frozen=True)
class GroupCount(Record):
    """The functions of one group together (profiling.by_group)."""

    group: str
    instructions: int
    share: float
    functions: int


@dataclasses.dataclass(frozen=True)
class WindowFunction(Record):
    """A function run in the hidden layer's step, by every name it goes by."""

    name: str
    symbol: str
    names: list
    calls: int
    instructions: int


@dataclasses.dataclass(frozen=True)
class ImageFacts(Record):
    """What an image says without running (measure.static_facts): its
    network and what it costs, its sections, the linker script's reserves."""

    image: str
    precision: str
    element_bytes: dict
    element_kinds: dict
    network: str
    features: int
    hidden: int
    outputs: int
    examples: int
    macs: int
    parameters: int
    weight_bytes: int
    activation_bytes: int
    network_bytes: int
    sections: dict
    flash: int
    static_ram: int
    stack_reserve: int
    heap_reserve: int
    heap_allocator_linked: bool


@dataclasses.dataclass(frozen=True)
class Run(ImageFacts):
    """An image measured on the board (measure.measure), held to the host's
    model of the pass in its precision: what a sweep row and a measurement
    share. Counts of instructions are from reset; instructions is the pass,
    from main's entry to the first printf; None where a mark never ran."""

    label: str
    stack_peak: int
    heap_used: int
    instructions_to_main: int | None
    instructions_to_first_byte: int | None
    transmitter_enabled_by: int | None
    instructions: int | None
    instructions_to_idle: int
    steps: dict
    steps_not_found: list
    hidden_layer_functions: list
    output: str
    bytes_on_line: int
    output_complete: bool
    report_is_models: bool
    ulps: dict
    values_match_model: bool
    printed_numbers_match_model: bool
    matches_model: bool

    def to_json(self):
        # The label first, as the document has always had it.
        fields = super().to_json()
        return {"label": fields.pop("label"), **fields}


# --- cycles of one inference (inference_cycles) ------------------------------------

@dataclasses.dataclass(frozen=True)
class LayerCycles(Record):
    """One layer product's call: its instructions and cycles, and per MAC."""

    layer: str
    macs: int
    instructions: int
    low: int
    high: int
    low_per_mac: float
    high_per_mac: float


@dataclasses.dataclass(frozen=True)
class ClockTime(Record):
    """An inference at a core clock: the flash's wait states, the cycles
    they add on the weights read from flash, and the time."""

    mhz: int
    wait_states: int
    wait_cycles: int
    low_ms: float
    high_ms: float


@dataclasses.dataclass(frozen=True)
class InferenceCycles(Record):
    """The estimate of one inference of an image."""

    label: str
    network: str
    precision: str
    features: int
    hidden: int
    instructions: int
    low: int
    high: int
    layers: list
    weight_bytes_in_flash: int
    clocks: list


@dataclasses.dataclass(frozen=True)
class Measurement(Run):
    """A Run with what the bench keeps out of its document: the instruction
    counts at which each byte was handed to USART2, the whole profile and
    every global's values; the cycle estimate of its inference (None
    without a hidden layer's kernel), which the document holds apart; and an
    int8 image's scheme as its record held it after the boot (None for
    another image)."""

    handed: list
    profile: list
    values: dict
    cycles: InferenceCycles | None
    int8_scheme: object = None


@dataclasses.dataclass(frozen=True)
class PerMac(Record):
    """One row's own costs, each step over its count (derived.per_mac_split);
    None where a step is missing."""

    pass_per_mac: float | None
    layer_product_per_mac: float | None
    hidden_layer_per_mac: float | None
    weight_draw_per_weight: float | None
    activations_per_hidden_node: float | None


@dataclasses.dataclass(frozen=True)
class Errors(Record):
    """The largest difference of a global's values from the double build's,
    absolute and relative to the double's (card.errors_vs_reference)."""

    absolute: float
    relative: float


@dataclasses.dataclass(frozen=True)
class SweepRow(Run):
    """A Run as the document's sweep keeps it: its profile by group, its
    heaviest functions, its own costs per count, and for float and int8
    each global's errors against the double build of its network."""

    groups: list
    top_functions: list
    per_mac: PerMac
    vs_double: dict | None = None

    OMITTED_WHEN_NONE = ("vs_double",)


# --- what follows from the sweep -------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class PerExample(Record):
    """What one example more costs, from two rows of one network."""

    network: str
    examples: list
    instructions_per_example: float
    to_idle_per_example: float
    static_ram_per_example: float
    flash_per_example: float


@dataclasses.dataclass(frozen=True)
class MarginalCosts(Record):
    """A precision's marginal costs over the sweep (derived.marginal_costs):
    least-squares slopes over the rows on slope_examples examples, each
    step's instructions against its own count (None, and left out of the
    document, with fewer than two sizes); what an example more costs; the
    rows whose globals break the layout's formula; the static RAM besides
    the globals."""

    slope_examples: int
    slope_rows: int
    layer_instructions_per_mac: float | None
    instructions_per_weight_drawn: float | None
    instructions_per_mac: float | None
    activation_instructions_per_hidden_node: float | None
    pass_slope_per_mac: float | None
    pass_intercept: float | None
    per_example: list
    layout_mismatches: list
    fixed_static_ram: int

    OMITTED_WHEN_NONE = ("layer_instructions_per_mac", "instructions_per_weight_drawn",
                         "instructions_per_mac", "activation_instructions_per_hidden_node",
                         "pass_slope_per_mac", "pass_intercept")


# --- the fit ---------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class LinkedImage(Record):
    """What the fit reads of a linked network: its sections and symbols, and
    for the first network of a width its globals' bytes per element."""

    image: str
    static_ram: int
    flash: int
    weight_bytes: int
    ram_end_used: int
    ram_end: int
    ram_for_globals: int
    element_bytes: dict | None = None


@dataclasses.dataclass(frozen=True)
class FitRow(Record):
    """The largest network that fits RAM at one width in one precision
    (fit.Edge.row): the formula's from two linked networks, then the one
    that links beside one node more that does not; what the linked image
    takes, when it linked."""

    precision: str
    features: int
    examples: int
    outputs: int
    largest_hidden: int
    formula_hidden: int | None
    bytes_per_hidden_node: int | None
    probes: list
    links_at: bool | None
    links_above: bool | None
    macs: int
    flash_limit: int
    ram_for_globals: int | None = None
    ram_left: int | None = None
    layout_bytes_per_hidden_node: int | None = None
    weight_bytes: int | None = None
    static_ram: int | None = None
    flash: int | None = None
    linked_static_ram: int | None = None
    linked_flash: int | None = None
    image: str | None = None

    OMITTED_WHEN_NONE = ("ram_for_globals", "ram_left", "layout_bytes_per_hidden_node",
                         "weight_bytes", "static_ram", "flash", "linked_static_ram", "linked_flash", "image")


@dataclasses.dataclass(frozen=True)
class FitSummary(Record):
    """A fit as a figure near the limit names it."""

    features: int
    largest_hidden: int
    examples: int
    macs: int
    links_at: bool | None
    links_above: bool | None


# --- near the limit ----------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Figure(Record):
    """A figure against its target (targets.near_limit): met, missed or not
    measured."""

    key: str
    precision: str
    what: str
    figure: float | None
    target: float
    direction: str
    network: str | None
    verdict: str


@dataclasses.dataclass(frozen=True)
class SoftFloatFigure(Figure):
    """The double layer product against the software multiply and add it
    calls, with the three counts it is drawn from."""

    layer_per_mac: float | None
    dmul_per_call: float | None
    dadd_per_call: float | None


@dataclasses.dataclass(frozen=True)
class RamFigure(Figure):
    """The largest int8 network in RAM against the largest double one."""

    int8: FitSummary | None
    double: FitSummary | None


# --- the shipped image ----------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class ComparisonRow(Record):
    """The shipped program on one C library, and the line model's timing."""

    c_library: str
    image: str
    flash_bytes: int
    static_ram_bytes: int
    peak_stack_bytes: int
    heap_allocator_linked: bool
    heap_used_bytes: int
    instructions_to_first_byte: int | None
    instructions_to_idle: int
    bytes_on_line: int
    output_complete: bool
    values_match_model: bool
    printed_numbers_match_model: bool
    frames_on_wire: int
    wire_time_s: float
    modelled_time_to_last_stop_bit_s: float | None
    ratio_to_line_limit: float | None


@dataclasses.dataclass(frozen=True)
class LineModel(Record):
    """The line model's settings; its cycles per instruction are those of
    the precision it names, and no other precision's time is estimated."""

    clock_hz: int
    cycles_per_instruction: float
    cycles_per_instruction_of: str
    baud: float
    bits_per_byte: int


@dataclasses.dataclass(frozen=True)
class Profile(Record):
    """Where the shipped image's run goes, per function and per group."""

    image: str
    instructions: int
    attribution: str
    functions: list
    groups: list


@dataclasses.dataclass(frozen=True)
class AccessorCalls(Record):
    name: str
    calls: int
    instructions: int


@dataclasses.dataclass(frozen=True)
class RegisterAccess(Record):
    """What the out-of-line register accessors cost the shipped image."""

    functions: list
    calls: int
    instructions: int
    share: float
    with_calls: int
    with_calls_share: float
    core_time_s: float | None
    accessor_time_s: float | None
    frames_on_wire: int
    wire_time_s: float
    verdict: str


@dataclasses.dataclass(frozen=True)
class Frame(Record):
    function: str
    frame: int
    source: str


@dataclasses.dataclass(frozen=True)
class StackBound(Record):
    """The static stack bound of an image (stack_bound.image_bound)."""

    bound: int
    path: list
    estimated_on_path: list
    indirect_targets: list
    recursive: list
    dynamic: list
    functions_reached: int
    callgraph_files: int
    estimator_agrees_with_stack_usage: list
    image: str


@dataclasses.dataclass(frozen=True)
class Layer(Record):
    """A dense layer of the model card; the input layer has no weights."""

    layer: str
    nodes: int
    values: str
    activation: str
    weights: str | None = None
    weights_shape: list | None = None
    macs: int | None = None
    parameters: int | None = None

    OMITTED_WHEN_NONE = ("weights", "weights_shape", "macs", "parameters")


@dataclasses.dataclass(frozen=True)
class Difference(Record):
    """The largest host-versus-target difference, in the global's own steps."""

    name: str | None
    ulps: float

    def to_json(self):
        return {"global": self.name, "ulps": self.ulps}


@dataclasses.dataclass(frozen=True)
class ModelCard(Record):
    """A measured network's card (card.model_card)."""

    network: str
    examples: int
    precision: str
    arithmetic: str
    layers: list
    macs: int
    parameters: int
    weight_bytes: int
    activation_bytes: int
    flash: int
    static_ram: int
    stack_peak: int
    instructions: int | None
    host_vs_target_ulps: dict
    largest_difference: Difference
    bit_identical: bool
    report_matches_model: bool
    report: str
    vs_double: dict | None = None

    OMITTED_WHEN_NONE = ("vs_double",)


# --- the document ------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Document(Record):
    """Everything a bench run found, as build/bench.json holds it."""

    qemu: str
    model: LineModel
    results: list
    scaling: list
    derived: dict
    fit: list
    fit_error: str | None
    near_limit: list
    profile: Profile
    register_access: RegisterAccess
    stack_bound: StackBound
    model_card: ModelCard
    model_cards: list
    cycles: list

    OMITTED_WHEN_NONE = ("fit_error",)
