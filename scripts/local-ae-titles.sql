-- The default calling AE titles of DCMTK's command-line tools, known at this
-- machine with every right (1 find, 2 get/move, 4 store, 8 worklist), and a
-- storescp on port 11113 as a move destination. Rows already there are kept.
INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE)
SELECT t.title, 'DCMTK command-line tool on this machine', '127.0.0.1', 0, 15, 1
FROM (VALUES ('ECHOSCU'), ('STORESCU'), ('FINDSCU'), ('MOVESCU'), ('GETSCU')) AS t(title)
WHERE NOT EXISTS (SELECT 1 FROM AE_TITLES a WHERE a.AE_TITLE = t.title AND a.TITLE_TYPE = 1);
INSERT INTO AE_TITLES (AE_TITLE, DESCRIPTION, IP, PORT, RIGHTS, TITLE_TYPE)
SELECT 'STORESCP', 'storescp on this machine, a move destination', '127.0.0.1', 11113, 0, 1
WHERE NOT EXISTS (SELECT 1 FROM AE_TITLES a WHERE a.AE_TITLE = 'STORESCP' AND a.TITLE_TYPE = 1);
