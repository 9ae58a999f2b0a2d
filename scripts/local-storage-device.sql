-- The local storage folder as the one enabled storage device (psql variables
-- :path and :free, the free space in MB); run again it only refreshes the space.
UPDATE DICOM_STORAGE_DEVICES SET ENABLED = 1, FREE_SPACE = :free WHERE STORAGE_PATH = :'path';
INSERT INTO DICOM_STORAGE_DEVICES (STORAGE_PATH, ENABLED, FREE_SPACE)
SELECT :'path', 1, :free
WHERE NOT EXISTS (SELECT 1 FROM DICOM_STORAGE_DEVICES WHERE STORAGE_PATH = :'path');
