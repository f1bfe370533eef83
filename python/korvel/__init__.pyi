from ._lib import Client as Client, QueryResult as QueryResult, __version__ as __version__
