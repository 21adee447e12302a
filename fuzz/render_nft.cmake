# Fuzz targets for the gateway documents' readers: the NAT64 document and
# the ruleset guard.
korvel_fuzz_target(nat64 LIBS korvel_render_nft)
korvel_fuzz_target(nftguard LIBS korvel_render_nft)
