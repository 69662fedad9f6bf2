import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vornsrv.pytest_fixtures import (client, raw_client_factory, vorn_server,  # noqa: E402,F401
                                     vorn_server_factory, vorn_server_process_factory,
                                     vorn_tls_certs)
