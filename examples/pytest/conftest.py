# The board fixture and --vboard-timing (PYTHONPATH names build/host/python).
pytest_plugins = ["vboard_plugin"]
