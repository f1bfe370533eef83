"""A first look at korvel: open a namespace, write nodes and an edge, commit, reopen."""
import tempfile
import uuid

import korvel

print("korvel", korvel.__version__)

root = tempfile.mkdtemp(prefix="korvel-quickstart-")
uri = f"file://{root}?ns=acme"

client = korvel.Client(uri)
ada, bob = str(uuid.uuid4()), str(uuid.uuid4())
client.upsert_node("Person", ada, {"name": "Ada", "born": 1815})
client.upsert_node_with_labels(["Person", "Engineer"], bob, {"name": "Bob"})
client.upsert_edge("KNOWS", ada, bob, {"since": 2020})
print("committed through LSN", client.commit())
del client

# Reopening claims the namespace again and recovers every committed write from the log.
client = korvel.Client(uri)
print("reopened", client.store_repr(), "namespace", client.namespace_prefix())
print("nothing staged, commit gives", client.commit())
