"""Type stubs of korvel's native module (re-exported as `korvel.<name>`)."""

from typing import Any, Awaitable, Mapping, Sequence

import pyarrow

__version__: str
__all__ = ["Client", "QueryResult", "__version__"]

# A property value as Python gives and gets it: None, bool, int, float, str, bytes, or a list
# of numbers (a float vector). Dates and nested maps are Cypher parameters, not properties.
PropertyValue = Any
Properties = Mapping[str, PropertyValue]
# A node as the read methods return it: "id", "label", "labels", "lsn", "schema_version",
# "properties".
NodeDict = dict[str, Any]
# An edge: "edge_type", "src", "dst", "lsn", "properties".
EdgeDict = dict[str, Any]

class QueryResult:
    """The result of a Cypher query: its column names and rows."""

    @property
    def columns(self) -> list[str]:
        """The column names, in the order of the RETURN clause."""
    def rows(self) -> list[dict[str, Any]]:
        """Every row as a dict keyed by column name."""
    def first(self) -> dict[str, Any] | None:
        """The first row, or None when there is none."""
    def to_arrow(self) -> pyarrow.Table:
        """The rows as a pyarrow.Table."""
    def to_pandas(self) -> Any:
        """The rows as a pandas.DataFrame (needs pandas)."""
    def to_polars(self) -> Any:
        """The rows as a polars.DataFrame (needs the korvel[polars] extra)."""
    def __len__(self) -> int: ...

class Client:
    """One namespace of a graph, opened from a store URI.

    URIs: "memory://?ns=NAME", "file:///DIR?ns=NAME", "s3://BUCKET/PREFIX?ns=NAME",
    "gs://BUCKET/PREFIX?ns=NAME", "az://CONTAINER/PREFIX?ns=NAME". Opening a namespace makes
    this client its only writer: a client opened earlier on the same namespace (in any process)
    is fenced and fails its next write; drop it and open a new one.
    """

    def __init__(self, uri: str, cache_bytes: int | None = None) -> None: ...

    # --- writes: staged until commit() ---
    def upsert_node(self, label: str, id: str, properties: Properties) -> int:
        """Stage a node with one label; replaces a node with the same id. Returns its LSN."""
    def upsert_node_with_labels(self, labels: Sequence[str], id: str, properties: Properties) -> int:
        """Stage a node with all of `labels`; replaces a node with the same id. Returns its LSN."""
    def tombstone_node(self, label: str, id: str) -> int:
        """Stage the deletion of a node. Returns its LSN."""
    def upsert_edge(self, edge_type: str, src: str, dst: str, properties: Properties) -> int:
        """Stage an edge; one edge per (type, source, target), so this replaces an earlier one."""
    def tombstone_edge(self, edge_type: str, src: str, dst: str) -> int:
        """Stage the deletion of the edge (type, source, target). Returns its LSN."""
    def merge_nodes(self, label: str, rows: list[dict[str, Any]]) -> int:
        """Stage one node per row (a dict with "id" and the properties). Returns the row count."""
    def merge_edges(self, edge_type: str, rows: list[dict[str, Any]]) -> int:
        """Stage one edge per row (a dict with "src", "dst" and the properties). Returns the row count."""
    def commit(self) -> int | None:
        """Make every staged write durable and visible. Returns the last LSN, None if nothing was staged."""
    def flush(self) -> None:
        """Commit, then write the in-memory table to the store as sorted tables (faster reopen, indexes answer)."""
    def compact(self) -> dict[str, Any]:
        """Merge sorted tables level by level; returns a report dict."""
    def acompact(self) -> Awaitable[dict[str, Any]]:
        """`compact` on the asyncio loop of the caller."""

    # --- loaders ---
    def load_parquet_nodes(self, label: str, path: str, commit_every: int = 0) -> int:
        """Stage one node per row of a Parquet file ("node_id": 16-byte UUIDs). Returns the row count."""
    def load_parquet_edges(self, edge_type: str, path: str, commit_every: int = 0) -> int:
        """Stage one edge per row of a Parquet file ("src", "dst": 16-byte UUIDs). Returns the row count."""
    def load_vault(
        self,
        path: str,
        label: str = "Note",
        edge_type: str = "LINKS_TO",
        commit_every: int = 1000,
        prune: bool = False,
        placeholders: bool = False,
    ) -> dict[str, int]:
        """Load a folder of Markdown notes as a graph and commit it. Returns counters."""

    # --- reads: committed data only ---
    def lookup_node(self, label: str, id: str) -> NodeDict | None:
        """The node with this id and label, or None."""
    def scan_label(self, label: str) -> list[NodeDict]:
        """Every node with `label`."""
    def scan_label_arrow(self, label: str) -> pyarrow.Table:
        """Every node with `label` as a pyarrow.Table, one column per property."""
    def out_edges(self, edge_type: str, src: str) -> list[EdgeDict]:
        """The edges of `edge_type` leaving `src`."""
    def in_edges(self, edge_type: str, dst: str) -> list[EdgeDict]:
        """The edges of `edge_type` arriving at `dst`."""
    def scan_edge_type(self, edge_type: str) -> list[EdgeDict]:
        """Every edge of `edge_type`."""
    def cypher(self, query: str, params: Mapping[str, Any] | None = None) -> QueryResult:
        """Run one Cypher statement; a statement that writes commits before returning."""
    def acypher(self, query: str, params: Mapping[str, Any] | None = None) -> Awaitable[QueryResult]:
        """`cypher` on the asyncio loop of the caller; never blocks the loop."""

    # --- inspection ---
    def cache_stats(self) -> tuple[int, int, int, int]:
        """(hits, misses, inserts, bytes in use) of this client's table cache."""
    def namespace_prefix(self) -> str:
        """The key prefix of the namespace inside its store."""
    def store_repr(self) -> str:
        """The store's location, without credentials."""
