# Windows edge tests under Wine.
