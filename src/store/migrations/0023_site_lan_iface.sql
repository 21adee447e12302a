-- The LAN interface a site's gateways masquerade out of; a gateway of a site
-- without one receives no nftables document.
ALTER TABLE sites ADD COLUMN lan_iface text CHECK (lan_iface ~ '^[A-Za-z0-9_.-]{1,15}$');
